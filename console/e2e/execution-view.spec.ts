import { mkdtempSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Locator, Page } from "@playwright/test";
import {
  apiCall,
  apiOf,
  expect,
  fastForwardUntil,
  openConsole,
  projectDir,
  registerAgent,
  screenshot,
  serverUrl,
  startExecution,
  test,
  waitForSession,
} from "./fixtures";
import { withOwnServer } from "./server";

interface Session {
  id: string;
  status: string;
  parent_session_id: string | null;
}

// The shared server's API (a flow that starts its own server calls that one).
const api = apiCall;

let shell: { id: string; name: string } | null = null;
async function shellAgent() {
  shell ??= await registerAgent(api, "agent.sh");
  return shell;
}

// Workers keep a session between turns: every execution a flow opened on the
// shared server is canceled after it, whatever its outcome, so the two workers
// are free for the next flow.
const opened: string[] = [];
test.afterEach(async () => {
  for (const id of opened.splice(0)) await api("POST", `/executions/${id}/cancel`, {}).catch(() => undefined);
});

async function start(call: ReturnType<typeof apiOf>, agentId: string, text: string, extra: Record<string, unknown>) {
  const created = await startExecution(call, agentId, text, extra);
  if (call === api) opened.push(created.execution.id);
  return created;
}

// An MCP tool call made as the given session, the way its agent would.
async function mcpTool(sessionId: string, name: string, args: Record<string, unknown>): Promise<string> {
  const response = await fetch(`${serverUrl()}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", Authorization: `Bearer ${sessionId}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  const text = await response.text();
  expect(response.status, text).toBe(200);
  return text;
}

async function openChat(page: Page, executionId: string): Promise<Locator> {
  await openConsole(page, `execution/${executionId}?view=chat`);
  return page.getByLabel("Chat");
}

const scroller = (page: Page) => page.getByTestId("event-scroll");

async function atEnd(pane: Locator): Promise<boolean> {
  return pane.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 24);
}

test("after an answer the banner stays until the agent resumes", async ({ page }) => {
  const a = await shellAgent();
  const created = await start(api, a.id, "plan the work", { cwd: projectDir("answer"), title: "Waits for a gate" });
  const root = created.session_id;
  await waitForSession(api, root, "input-required");
  const gate = path.join(projectDir("gate"), "open");
  expect(
    await mcpTool(root, "escalate", {
      questions: [{ question: "Go on?", context: "The agent waits for the gate", options: [{ label: `gate ${gate}`, description: "go" }, { label: "stop here", description: "no" }] }],
    }),
  ).toContain("batch_id");

  const rows = await openChat(page, created.execution.id);
  const form = page.locator(".question-banner");
  await form.getByRole("radio", { name: `gate ${gate}` }).check();
  await form.getByRole("button", { name: "Submit Answer" }).click();
  const banner = page.getByText("Answers submitted. Waiting for agent to resume...");
  await expect(banner).toBeVisible();
  // The answer itself moves the session on; the agent has not said a word yet.
  await waitForSession(api, root, "working");
  await expect(page.locator(".detail-head .status")).toHaveText("Working");
  await expect(banner).toBeVisible();
  await screenshot(page, "execution-answered");

  writeFileSync(gate, "");
  await expect(rows).toContainText("resumed after the gate", { timeout: 20_000 });
  await expect(banner).toHaveCount(0);
});

test("the header, tabs and session tree stay put; the chat follows its output until the reader scrolls away", async ({ page }) => {
  await page.setViewportSize({ width: 1440, height: 900 });
  const a = await shellAgent();
  // A long directory name: the worktree path must wrap inside its column.
  const repo = projectDir(`a-project-with-a-rather-long-directory-name-${"x".repeat(40)}`);
  const { execFileSync } = await import("node:child_process");
  const git = (...args: string[]) => execFileSync("git", ["-C", repo, ...args], { stdio: "pipe" });
  git("init", "-q", "-b", "main");
  writeFileSync(path.join(repo, "README.md"), "readme\n");
  git("add", ".");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "start");
  const project = await api<{ id: string }>("POST", "/projects", { name: `Long ${Date.now()}`, path: repo });
  const created = await start(api, a.id, "many 300", { project_id: project.id, title: "A long answer" });
  await waitForSession(api, created.session_id, "input-required");

  const rows = await openChat(page, created.execution.id);
  await expect(rows).toContainText("line 300 of the long answer", { timeout: 20_000 });
  const pane = scroller(page);
  // Opened at the latest output, and only the event pane scrolls.
  await expect.poll(() => atEnd(pane)).toBe(true);
  expect(await page.evaluate(() => document.scrollingElement!.scrollHeight <= window.innerHeight)).toBe(true);

  const path_ = page.locator(".session-tree .worktree-path").first();
  await expect(path_).toBeVisible();
  const fits = await path_.evaluate((el) => {
    const tree = el.closest(".session-tree")!.getBoundingClientRect();
    return el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().right <= tree.right + 0.5;
  });
  expect(fits).toBe(true);

  // Output that arrives while the reader is at the end is followed.
  const composer = page.getByLabel("Message");
  await composer.fill("first marker");
  await composer.press("Enter");
  await expect(rows.getByText("echo: first marker")).toBeInViewport({ timeout: 20_000 });
  await expect(composer).toHaveAttribute("placeholder", "Type a message...", { timeout: 20_000 });

  // Scrolled away, the pane stays where the reader is and offers the way back.
  await pane.hover();
  await page.mouse.wheel(0, -100_000);
  await expect.poll(() => pane.evaluate((el) => el.scrollTop)).toBe(0);
  const jump = page.getByRole("button", { name: /Jump to latest/ });
  await expect(jump).toBeVisible();
  for (const fixed of [page.getByRole("heading", { level: 1 }), page.getByRole("tab", { name: "Chat" }), page.getByRole("navigation", { name: "Sessions" })]) {
    await expect(fixed).toBeInViewport();
  }
  expect(await page.evaluate(() => window.scrollY)).toBe(0);
  // Only the rows near the view are in the page: the answer's arrival shows
  // as the pane's content growing below the reader.
  const height = () => pane.evaluate((el) => el.scrollHeight);
  const before = await height();
  await composer.fill("second marker");
  await composer.press("Enter");
  await expect
    .poll(async () => JSON.stringify(await api("GET", `/sessions/${created.session_id}/events`)).includes("echo: second marker"), { timeout: 20_000 })
    .toBe(true);
  await expect.poll(height, { timeout: 20_000 }).toBeGreaterThan(before);
  expect(await pane.evaluate((el) => el.scrollTop)).toBe(0);
  await jump.click();
  await expect(rows.getByText("echo: second marker")).toBeInViewport();
  await expect(jump).toHaveCount(0);
  await screenshot(page, "execution-view-1440x900");

  // A phone stacks the list above the view; the view itself is one screen
  // high, its header and composer both on screen once it is scrolled to.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator("main").evaluate((el) => el.scrollIntoView({ block: "start" }));
  await expect(page.getByRole("heading", { level: 1 })).toBeInViewport();
  await expect(page.getByRole("tab", { name: "Chat" })).toBeInViewport();
  await expect(composer).toBeInViewport();
  await expect.poll(() => atEnd(pane)).toBe(true);
  await screenshot(page, "execution-view-390x844");
});

test("the to-do panel never covers the tool cards", async ({ page }) => {
  await page.setViewportSize({ width: 1440, height: 900 });
  const tools = await registerAgent(api, "tools-agent.sh", { output: "jsonl" });
  const created = await start(api, tools.id, "read everything", { cwd: projectDir("tools"), title: "Many tools" });
  await waitForSession(api, created.session_id, "input-required");
  const rows = await openChat(page, created.execution.id);
  await expect(rows).toContainText("all files read", { timeout: 20_000 });
  await expect(page.locator(".todo-panel")).toBeVisible();
  const cards = rows.locator(".tool");
  await expect(cards).toHaveCount(40);
  for (const index of [0, 10, 25, 39]) {
    const card = cards.nth(index);
    // At the top of whatever scrolls, where a panel pinned over the rows would sit.
    await card.evaluate((el) => el.scrollIntoView({ block: "start" }));
    const covered = await card.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return !(hit && el.contains(hit));
    });
    expect(covered, `tool card ${index} is covered`).toBe(false);
  }
  await screenshot(page, "execution-tools");
});

test("session actions ask first and say what they do; children go by their names; delegations link to them", async ({ page }) => {
  const a = await shellAgent();
  const created = await start(api, a.id, "lead the work", { cwd: projectDir("tree"), title: "A family" });
  const root = created.session_id;
  await waitForSession(api, root, "input-required");
  for (const prompt of ["first child", "second child"]) {
    expect(await mcpTool(root, "delegate", { agent: a.name, prompt })).toContain("session_id");
  }
  let children: Session[] = [];
  await expect
    .poll(async () => {
      const all = await api<Session[]>("GET", `/sessions?execution_id=${created.execution.id}`);
      children = all.filter((s) => s.parent_session_id === root);
      // Two workers: the lead keeps one, so one child runs and the other waits.
      return children.length === 2 && children.some((s) => s.status === "input-required");
    }, { timeout: 20_000 })
    .toBe(true);
  // The names the agents know each other by, as the discovery lists them.
  const discovered = await api<{ session_id: string; hierarchical_name: string }[]>("GET", `/executions/${created.execution.id}/sessions`);
  const nameOf = (id: string) => discovered.find((d) => d.session_id === id)?.hierarchical_name.split("/").pop() ?? "";
  const names = children.map((c) => nameOf(c.id));
  expect(new Set(names).size).toBe(2);
  expect(names.every((n) => n !== "")).toBe(true);

  const rows = await openChat(page, created.execution.id);
  const tree = page.getByRole("navigation", { name: "Sessions" });
  for (const name of names) await expect(tree.getByRole("button", { name: `${name} (${a.name})`, exact: true })).toBeVisible();
  // Only a session that waits for input can be completed; one still waiting
  // for its worker can only be canceled.
  const waiting = children.find((c) => c.status !== "input-required")!;
  const waitingRow = `${nameOf(waiting.id)} (${a.name})`;
  expect((await api<Session>("GET", `/sessions/${waiting.id}`)).status).not.toBe("input-required");
  await expect(tree.getByRole("button", { name: `Cancel session ${waitingRow}` })).toBeVisible();
  await expect(tree.getByRole("button", { name: `Complete session ${waitingRow}` })).toHaveCount(0);

  // Each delegation names and opens its own child.
  const links = rows.getByRole("button", { name: `Delegated to ${a.name}` });
  await expect(links).toHaveCount(2, { timeout: 20_000 });
  const second = children.find((c) => c.status === "input-required")!;
  const prompt = JSON.stringify(await api<unknown[]>("GET", `/sessions/${second.id}/events`)).includes("second child")
    ? "second child"
    : "first child";
  const index = prompt === "second child" ? 1 : 0;
  const secondName = nameOf(second.id);
  await expect(rows.locator("[data-kind=delegate]").nth(index)).toContainText(secondName);
  await links.nth(index).click();
  await expect(rows).toContainText(`echo: ${prompt}`, { timeout: 20_000 });
  await expect(tree.locator(".tree-row.selected")).toContainText(secondName);
  // The task came from the lead, named as the tree names it rather than by the
  // name the agents use among themselves.
  const fromLead = rows.locator("[data-kind=lateral]").filter({ hasText: prompt });
  await expect(fromLead).toContainText(`from Lead (${a.name})`);
  expect(nameOf(root)).not.toBe("");
  await expect(fromLead).not.toContainText(`from ${nameOf(root)}`);

  // A child's completion asks first; "Keep Running" leaves it alone.
  const childName = (await tree.locator(".tree-row.selected .list-button").textContent())!;
  await tree.getByRole("button", { name: `Complete session ${childName}` }).click();
  let dialog = page.getByRole("dialog", { name: "Complete Session" });
  await expect(dialog).toContainText(secondName);
  await dialog.getByRole("button", { name: "Keep Running" }).click();
  await expect(dialog).toHaveCount(0);
  expect((await api<Session>("GET", `/sessions/${second.id}`)).status).toBe("input-required");
  await tree.getByRole("button", { name: `Complete session ${childName}` }).click();
  await page.getByRole("dialog", { name: "Complete Session" }).getByRole("button", { name: "Complete Session" }).click();
  await waitForSession(api, second.id, "completed");
  // The ended child's composer says so instead of offering to send.
  const composer = page.getByLabel("Message");
  await expect(composer).toBeDisabled();
  await expect(composer).toHaveAttribute("placeholder", "This session has completed; it takes no more messages.");
  await expect(page.getByRole("button", { name: "Send" })).toHaveCount(0);

  // The execution's Cancel is a danger action, in its confirmation too.
  await page.getByRole("button", { name: "Cancel", exact: true }).click();
  dialog = page.getByRole("dialog", { name: "Cancel Execution" });
  await expect(dialog.getByRole("button", { name: "Cancel Execution" })).toHaveClass(/\bdanger\b/);
  await screenshot(page, "execution-cancel-confirmation");
  await dialog.getByRole("button", { name: "Keep Running" }).click();

  // Completing the lead says that it completes the whole execution.
  await tree.getByRole("button", { name: `Complete session Lead (${a.name})` }).click();
  dialog = page.getByRole("dialog", { name: "Complete Session" });
  await expect(dialog).toContainText("whole execution");
  await dialog.getByRole("button", { name: "Complete Session" }).click();
  await expect(page.locator(".detail-head .status")).toHaveText("Completed", { timeout: 20_000 });
});

test("the view keeps what it loaded while the server is away and recovers when it returns", async ({ page }) => {
  // It starts a server of its own, twice.
  test.setTimeout(180_000);
  await withOwnServer("away", async (server) => {
    const call = apiOf(() => server.url);
    const a = await registerAgent(call, "agent.sh");
    const work = mkdtempSync(path.join(server.dir, "work-"));
    const created = await start(call, a.id, "before the outage", { cwd: work, title: "Outage" });
    await waitForSession(call, created.session_id, "input-required");

    // The stream's own waits (2 s, 4 s ... 30 s) are skipped by moving the page's clock.
    await page.clock.install();
    await page.goto(`${server.url}/#/execution/${created.execution.id}?view=chat`);
    const rows = page.getByLabel("Chat");
    await expect(rows).toContainText("echo: before the outage", { timeout: 20_000 });
    const indicator = page.locator(".detail-head .stream");
    await expect(indicator).toHaveText("Live");

    await server.stop();
    await fastForwardUntil(page, async () => (await indicator.textContent()) ?? "", "DisconnectedRetry", 120_000);
    await expect(rows).toContainText("echo: before the outage");
    await expect(page.getByRole("heading", { level: 1 })).toHaveText("Outage");
    await expect(page.getByLabel("Message")).toBeVisible();
    await screenshot(page, "execution-server-away");

    const stale = page.locator(".detail-head .refresh-error");
    await expect(stale).toContainText("Could not refresh");

    // The page's clock now stands still but for a millisecond per look: the
    // view's own ten-second refresh cannot clear the stale line, only the
    // stream's return can.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await server.start();
    await indicator.getByRole("button", { name: "Retry" }).click();
    await expect(indicator).toHaveText("Live", { timeout: 20_000 });
    await expect
      .poll(
        async () => {
          await page.clock.runFor(1);
          return stale.count();
        },
        { timeout: 20_000, intervals: [100] },
      )
      .toBe(0);
    await page.clock.resume();
    await expect(page.locator(".detail-head [role=alert]")).toHaveCount(0);
    // The stream is back: a change made now reaches the open view.
    await call("POST", `/executions/${created.execution.id}/cancel`, {});
    await expect(page.locator(".detail-head .status")).toHaveText("Canceled", { timeout: 20_000 });
    await expect(rows).toContainText("input-required → canceled");
  });
});

test("the dashboard keeps its tiles and feed while the server is away and says it could not refresh", async ({ page }) => {
  test.setTimeout(120_000);
  await withOwnServer("dash", async (server) => {
    const call = apiOf(() => server.url);
    const a = await registerAgent(call, "agent.sh");
    const created = await start(call, a.id, "before the outage", { cwd: mkdtempSync(path.join(server.dir, "work-")), title: "Seen before" });
    await waitForSession(call, created.session_id, "input-required");

    // The list's polling and its retry are moved on by the page's clock.
    await page.clock.install();
    await page.goto(`${server.url}/#/`);
    const dashboard = page.getByRole("region", { name: "Dashboard" });
    const feed = dashboard.locator(".activity li");
    await expect(feed.filter({ hasText: "Seen before" })).toBeVisible({ timeout: 20_000 });
    const stale = dashboard.locator(".refresh-error");
    await expect(stale).toHaveCount(0);

    await server.stop();
    await fastForwardUntil(page, () => stale.count(), 1);
    await expect(stale).toContainText("Could not refresh");
    await expect(stale).toContainText("showing what was loaded.");
    await expect(dashboard.locator(".tile")).toHaveCount(4);
    await expect(feed.filter({ hasText: "Seen before" })).toBeVisible();
    await screenshot(page, "dashboard-server-away");

    await server.start();
    await fastForwardUntil(page, () => stale.count(), 0);
    await expect(feed.filter({ hasText: "Seen before" })).toBeVisible();
  });
});

test("the composer's Add image shows a focus ring when its hidden file input has focus", async ({ page }) => {
  const a = await shellAgent();
  const created = await start(api, a.id, "hello", { cwd: projectDir("focus"), title: "Focus ring" });
  await waitForSession(api, created.session_id, "input-required");
  await openChat(page, created.execution.id);
  const message = page.getByLabel("Message");
  await expect(message).toBeEnabled({ timeout: 20_000 });
  const label = page.locator(".composer label", { hasText: "Add image" });
  const ring = () => label.evaluate((el) => getComputedStyle(el).outlineStyle);
  expect(await ring()).toBe("none");
  await message.focus();
  await page.keyboard.press("Tab");
  await expect(label.locator("input[type=file]")).toBeFocused();
  expect(await ring()).not.toBe("none");
  await screenshot(page, "composer-add-image-focus");
});

// Rendered rows of the event pane must follow one another without overlapping.
async function rowsInOrder(list: Locator, row: string): Promise<boolean> {
  return list.evaluate((el, selector) => {
    const boxes = [...el.querySelectorAll(selector)].map((r) => r.getBoundingClientRect()).sort((a, b) => a.top - b.top);
    return boxes.every((b, i) => i === 0 || b.top >= boxes[i - 1].bottom - 0.5);
  }, row);
}

test("a long execution opens with only the rows in view, follows its output and keeps a selection", async ({ page }) => {
  test.setTimeout(120_000);
  await page.setViewportSize({ width: 1440, height: 900 });
  const steps = await registerAgent(api, "steps-agent.sh", { output: "jsonl" });
  const created = await start(api, steps.id, "steps 700", { cwd: projectDir("long"), title: "A long turn" });
  await waitForSession(api, created.session_id, "input-required");
  const stored = await api<unknown[]>("GET", `/executions/${created.execution.id}/events`);
  expect(stored.length).toBeGreaterThan(2100);

  // Opened at the newest output, with a screenful of rows in the page rather
  // than all of them; the newest row (an image) fully laid out.
  const rows = await openChat(page, created.execution.id);
  await expect(rows.getByText("Step 700 of 700:")).toBeInViewport({ timeout: 20_000 });
  await expect(rows.getByRole("img", { name: "step700.png" })).toBeInViewport();
  const pane = scroller(page);
  await expect.poll(() => atEnd(pane)).toBe(true);
  expect(await rows.locator("[data-kind=agent]").count()).toBeLessThan(100);
  expect(await rowsInOrder(rows, ".chat-row")).toBe(true);
  await screenshot(page, "execution-long-chat");

  // The oldest rows are there when scrolled to; a tool card opened grows its
  // row and pushes the next ones down.
  await pane.hover();
  await page.mouse.wheel(0, -10_000_000);
  await expect(rows.getByText("Step 1 of 700:")).toBeInViewport({ timeout: 20_000 });
  const jump = page.getByRole("button", { name: /Jump to latest/ });
  await expect(jump).toBeVisible();
  await rows.getByRole("button", { name: /Read 1\b/ }).click();
  await expect(rows.getByText("contents of file 1")).toBeVisible();
  await expect.poll(() => rowsInOrder(rows, ".chat-row")).toBe(true);

  // A selection made at the top survives a jump to the newest rows and back.
  await rows.getByText("Step 2 of 700:").click({ clickCount: 3 });
  const selected = () => page.evaluate(() => document.getSelection()?.toString() ?? "");
  expect(await selected()).toContain("Step 2 of 700:");
  await jump.click();
  await expect(rows.getByText("Step 700 of 700:")).toBeInViewport();
  await expect(jump).toHaveCount(0);
  expect(await selected()).toContain("Step 2 of 700:");

  // New output at the end is followed.
  const composer = page.getByLabel("Message");
  await composer.fill("steps 2");
  await composer.press("Enter");
  await expect(rows.getByText("Step 2 of 2:")).toBeInViewport({ timeout: 20_000 });
  await expect.poll(() => atEnd(pane)).toBe(true);

  // The log, too, opens at its newest event with a screenful of rows.
  await page.getByRole("tab", { name: "Log" }).click();
  const log = page.getByLabel("Event log");
  const events = await api<{ id: number }[]>("GET", `/executions/${created.execution.id}/events`);
  const newest = events[events.length - 1].id;
  await expect(log.locator("li").filter({ hasText: `#${newest} ` })).toBeInViewport({ timeout: 20_000 });
  expect(await log.locator("li").count()).toBeLessThan(100);
  expect(await rowsInOrder(log, "li")).toBe(true);
  await screenshot(page, "execution-long-log");
});

test("recovering a failed session of an open execution brings the stream up once, without a flicker", async ({ page }) => {
  const a = await shellAgent();
  const created = await start(api, a.id, "fail at once", { cwd: projectDir("recover"), title: "Comes back" });
  await waitForSession(api, created.session_id, "failed");
  const rows = await openChat(page, created.execution.id);
  await expect(rows).toContainText("agent error", { timeout: 20_000 });
  const indicator = page.locator(".detail-head .stream");
  await expect(indicator).toHaveCount(0);

  // Every text the indicator shows from here on, and every time the page
  // opens the stream.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { indicatorTexts: string[] }).indicatorTexts = seen;
    const head = document.querySelector(".detail-head")!;
    new MutationObserver(() => {
      const text = head.querySelector(".stream")?.textContent ?? "";
      if (text !== "" && seen[seen.length - 1] !== text) seen.push(text);
    }).observe(head, { subtree: true, childList: true, characterData: true });
  });
  let opens = 0;
  page.on("request", (r) => {
    if (r.url().endsWith(`/executions/${created.execution.id}/events/stream`)) opens += 1;
  });

  const tree = page.getByRole("navigation", { name: "Sessions" });
  await tree.getByRole("button", { name: `Recover session Lead (${a.name})` }).click();
  await expect(page.locator(".detail-head .status")).not.toHaveText("Failed", { timeout: 20_000 });
  await expect(indicator).toHaveText("Live", { timeout: 20_000 });
  // The server ends the first stream after replaying the old failure; the
  // browser opens it again after the last event it got.
  await expect.poll(() => opens, { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
  await expect(indicator).toHaveText("Live", { timeout: 20_000 });
  await waitForSession(api, created.session_id, "input-required");
  await expect(rows).toContainText("echo:", { timeout: 20_000 });
  const texts = await page.evaluate(() => (window as unknown as { indicatorTexts: string[] }).indicatorTexts);
  const firstLive = texts.indexOf("Live");
  expect(firstLive).toBeGreaterThanOrEqual(0);
  expect(texts.slice(firstLive)).toEqual(["Live"]);
});

interface FrameFigures {
  frames: number;
  // Frames in which no rendered row shows in the pane.
  empty: number;
  // Frames in which rendered rows cover less than half of the pane.
  halfCovered: number;
  // Frames in which the newest rendered row is outside the pane.
  newestOutOfView: number;
  // The most any row reaches over the next one, in pixels, over all frames.
  maxOverlap: number;
}

// Samples the event pane once per animation frame for `ms` milliseconds: how
// much of it the rendered rows (`rowSelector`) cover, whether the newest of
// them is in view and how far adjacent rows overlap.
async function sampleFrames(page: Page, rowSelector: string, ms: number): Promise<FrameFigures> {
  return page.evaluate(
    ({ rowSelector, ms }) =>
      new Promise<FrameFigures>((resolve) => {
        const pane = document.querySelector<HTMLElement>("[data-testid=event-scroll]")!;
        const figures = { frames: 0, empty: 0, halfCovered: 0, newestOutOfView: 0, maxOverlap: 0 };
        const started = performance.now();
        const frame = () => {
          const top = pane.getBoundingClientRect().top + pane.clientTop;
          const bottom = top + pane.clientHeight;
          const rows = [...pane.querySelectorAll<HTMLElement>(rowSelector)]
            .map((row) => ({ index: Number(row.dataset.index), box: row.getBoundingClientRect() }))
            .sort((a, b) => a.index - b.index);
          const spans = rows
            .map((r) => [Math.max(r.box.top, top), Math.min(r.box.bottom, bottom)])
            .filter(([from, to]) => to > from)
            .sort((a, b) => a[0] - b[0]);
          let covered = 0;
          let reached = -Infinity;
          for (const [from, to] of spans) {
            if (to <= reached) continue;
            covered += to - Math.max(from, reached);
            reached = to;
          }
          const share = covered / (bottom - top);
          const newest = rows[rows.length - 1];
          figures.frames += 1;
          if (share === 0) figures.empty += 1;
          if (share < 0.5) figures.halfCovered += 1;
          if (!newest || newest.box.bottom <= top || newest.box.top >= bottom) figures.newestOutOfView += 1;
          for (let i = 1; i < rows.length; i++) {
            figures.maxOverlap = Math.max(figures.maxOverlap, rows[i - 1].box.bottom - rows[i].box.top);
          }
          if (performance.now() - started < ms) requestAnimationFrame(frame);
          else resolve(figures);
        };
        requestAnimationFrame(frame);
      }),
    { rowSelector, ms },
  );
}

let flood: { id: string; name: string } | null = null;

// An agent printing as fast as it can, followed in both views on a wide and a
// narrow window: in every frame the newest rows fill the pane.
for (const { view, width, height } of [
  { view: "chat", width: 1440, height: 900 },
  { view: "chat", width: 390, height: 844 },
  { view: "log", width: 1440, height: 900 },
  { view: "log", width: 390, height: 844 },
] as const) {
  test(`a followed ${view} at ${width}x${height} never shows an empty pane while output floods in`, async ({ page }) => {
    test.setTimeout(90_000);
    await page.setViewportSize({ width, height });
    flood ??= await registerAgent(api, "flood-agent.sh", { output: "jsonl" });
    // The agent prints for longer than the flow takes however slow the machine
    // is (the flow samples frames only while it prints); the cancel after the
    // flow ends it.
    const created = await start(api, flood.id, "flood 120", { cwd: projectDir("flood"), title: "A flood" });
    await waitForSession(api, created.session_id, "working");
    await openConsole(page, `execution/${created.execution.id}?view=${view}`);
    const rowSelector = view === "chat" ? ".chat-row" : "ol.event-log > li";
    const pane = scroller(page);
    if (width < 760) await page.locator("main").evaluate((el) => el.scrollIntoView({ block: "start" }));
    // Sampled once the rows more than fill the pane, while the agent still prints.
    await expect
      .poll(() => pane.evaluate((el) => el.scrollHeight > 2 * el.clientHeight), { timeout: 20_000 })
      .toBe(true);
    const figures = await sampleFrames(page, rowSelector, 6000);
    // The agent printed all along.
    expect((await api<{ status: string }>("GET", `/sessions/${created.session_id}`)).status).toBe("working");
    console.log(
      `${view} ${width}x${height}: ${figures.empty} frames empty, ${figures.halfCovered} less than half covered ` +
        `of ${figures.frames}; newest row out of view in ${figures.newestOutOfView}; rows overlap by up to ${figures.maxOverlap.toFixed(1)} px`,
    );
    expect(figures.frames).toBeGreaterThan(10);
    expect(figures.empty).toBe(0);
    expect(figures.halfCovered).toBeLessThan(0.02 * figures.frames);
    expect(figures.newestOutOfView).toBe(0);
    // Rows at fractional offsets may touch by less than a pixel.
    expect(figures.maxOverlap).toBeLessThanOrEqual(1);
    const jump = page.getByRole("button", { name: /Jump to latest/ });
    await expect(jump).toHaveCount(0);

    // A row brought into view (a search, a focused card) stays in view while
    // the output goes on, until the reader jumps back to the newest.
    const kept = await pane.evaluate(
      (el, rowSelector) =>
        new Promise<{ frames: number; inView: number }>((resolve) => {
          const row = el.querySelector<HTMLElement>(rowSelector)!;
          row.scrollIntoView({ block: "start" });
          const seen = { frames: 0, inView: 0 };
          const frame = () => {
            const pane = el.getBoundingClientRect();
            const box = row.getBoundingClientRect();
            seen.frames += 1;
            if (row.isConnected && box.bottom > pane.top && box.top < pane.bottom) seen.inView += 1;
            if (seen.frames < 60) requestAnimationFrame(frame);
            else resolve(seen);
          };
          requestAnimationFrame(frame);
        }),
      rowSelector,
    );
    expect((await api<{ status: string }>("GET", `/sessions/${created.session_id}`)).status).toBe("working");
    expect(kept.inView, "frames the row brought into view stayed there").toBe(kept.frames);
    await jump.click();
    await expect(jump).toHaveCount(0);
    expect((await sampleFrames(page, rowSelector, 1000)).newestOutOfView).toBe(0);
  });
}
