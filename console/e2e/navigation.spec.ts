import path from "node:path";
import { apiCall, expect, openConsole, projectDir, screenshot, serverUrl, test } from "./fixtures";
import type { Locator, Page } from "@playwright/test";

const AGENT_SCRIPT = path.join(import.meta.dirname, "fixtures", "agent.sh");

interface Created {
  execution: { id: string; created_at: string };
  session_id: string;
}

let shellAgent: { id: string; name: string } | null = null;

async function agent(): Promise<{ id: string; name: string }> {
  if (!shellAgent) {
    const drivers = await apiCall<{ id: string; platform: string }[]>("GET", "/drivers");
    const driver = drivers.find((d) => d.platform === "claude_sdk");
    if (!driver) throw new Error("no claude_sdk driver");
    const name = `Rail shell ${Date.now()}`;
    const created = await apiCall<{ id: string }>("POST", "/agents", {
      name,
      driver_id: driver.id,
      config: { command: AGENT_SCRIPT },
    });
    shellAgent = { id: created.id, name };
  }
  return shellAgent;
}

async function start(text: string, extra: Record<string, unknown>): Promise<Created> {
  const a = await agent();
  return apiCall<Created>("POST", "/executions", { root_agent_id: a.id, agent_ids: [a.id], parts: [{ text }], ...extra });
}

async function waitForSession(sessionId: string, status: string): Promise<void> {
  await expect
    .poll(async () => (await apiCall<{ status: string }>("GET", `/sessions/${sessionId}`)).status, { timeout: 20_000 })
    .toBe(status);
}

async function escalate(sessionId: string, question: string): Promise<void> {
  const response = await fetch(`${serverUrl()}/mcp`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      Authorization: `Bearer ${sessionId}`,
    },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "tools/call",
      params: { name: "escalate", arguments: { questions: [{ question, options: [{ label: "Yes", description: "go ahead" }, { label: "No", description: "wait" }] }] } },
    }),
  });
  expect(response.status).toBe(200);
  expect(await response.text()).toContain("batch_id");
}

// Workers hold a session between turns: every execution a flow leaves open
// is canceled so the flows after it find a free worker.
const opened: string[] = [];
test.afterEach(async () => {
  for (const id of opened.splice(0)) await apiCall("POST", `/executions/${id}/cancel`, {}).catch(() => undefined);
});

// WCAG contrast of an element's text against the first opaque background
// behind it.
async function contrast(element: Locator): Promise<number> {
  return element.evaluate((el) => {
    const rgb = (text: string) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]: number[]) => {
      const lin = (c: number) => {
        const s = c / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    let background: number[] = [];
    for (let node: Element | null = el; node; node = node.parentElement) {
      const c = rgb(getComputedStyle(node).backgroundColor);
      if (c.length >= 3 && (c.length === 3 || c[3] > 0.99)) {
        background = c;
        break;
      }
    }
    if (background.length === 0) background = rgb(getComputedStyle(document.body).backgroundColor);
    const a = luminance(rgb(getComputedStyle(el).color));
    const b = luminance(background);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
}

async function inside(inner: Locator, outer: Locator | { x: number; width: number }): Promise<void> {
  const a = await inner.boundingBox();
  const b = "x" in outer ? outer : await outer.boundingBox();
  expect(a).not.toBeNull();
  expect(b).not.toBeNull();
  if (!a || !b) return;
  expect(a.x).toBeGreaterThanOrEqual(b.x - 0.5);
  expect(a.x + a.width).toBeLessThanOrEqual(b.x + b.width + 0.5);
}

test("the decisions toggle sits on the rail, starts folded and shows a legible count", async ({ page }) => {
  const created = await start("plan the work", { cwd: projectDir("rail"), title: "Rail question" });
  opened.push(created.execution.id);
  await waitForSession(created.session_id, "input-required");
  await escalate(created.session_id, "Ship on Friday?");

  await page.setViewportSize({ width: 1440, height: 900 });
  await openConsole(page, "");
  const rail = page.getByRole("navigation", { name: "Sections" });
  const toggle = rail.getByRole("button", { name: /^Decisions/ });
  const panel = page.getByRole("complementary", { name: "Decisions" });
  await expect(toggle).toHaveAccessibleName("Decisions, 1 pending", { timeout: 20_000 });
  await expect(toggle).toHaveAttribute("aria-expanded", "false");
  await expect(panel).toBeHidden();
  const badge = toggle.locator(".decisions-badge");
  await expect(badge).toHaveText("1");
  await expect(rail.getByRole("link", { name: "Executions" })).toHaveText(/^\W*Executions$/);

  // Legible in both themes.
  const theme = rail.getByRole("button", { name: /^Activate (light|dark) theme$/ });
  const html = page.locator("html");
  for (const light of [false, true]) {
    if ((await html.getAttribute("class"))?.includes("light") !== light) await theme.click();
    await expect(html).toHaveClass(light ? /light/ : /^(?!.*light)/);
    expect(await contrast(badge)).toBeGreaterThanOrEqual(4.5);
  }

  // From the keyboard: Enter opens the panel and lands in it, its first
  // control is one Tab away, and closing it returns to the switch.
  await toggle.focus();
  await page.keyboard.press("Enter");
  await expect(panel).toBeVisible();
  // The panel takes focus once it has opened, not with its first paint.
  await expect.poll(() => panel.evaluate((el) => el.contains(document.activeElement))).toBe(true);
  await page.keyboard.press("Tab");
  await expect(panel.getByRole("button", { name: "Close decisions" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(panel).toBeHidden();
  await expect(toggle).toBeFocused();

  // Opened from the rail, remembered across a reload, closed from inside.
  await toggle.click();
  await expect(toggle).toHaveAttribute("aria-expanded", "true");
  await expect(panel).toContainText("DECISIONS (1)");
  await expect(panel).toContainText("Ship on Friday?");
  await page.reload();
  await expect(panel).toContainText("DECISIONS (1)", { timeout: 20_000 });
  await screenshot(page, "decisions-panel-1440x900");
  await page.setViewportSize({ width: 390, height: 844 });
  await expect(panel).toBeInViewport();
  await screenshot(page, "decisions-panel-390x844");
  await panel.getByRole("button", { name: "Close decisions" }).click();
  await expect(panel).toBeHidden();
  await expect(toggle).toHaveAttribute("aria-expanded", "false");
  await page.reload();
  await expect(toggle).toHaveAccessibleName("Decisions, 1 pending", { timeout: 20_000 });
  await expect(panel).toBeHidden();

  await openConsole(page, "executions");
  await expect(page.getByRole("navigation", { name: "Executions" })).toContainText("Rail question");
  await screenshot(page, "executions-list-390x844");
  await page.setViewportSize({ width: 1440, height: 900 });
  await screenshot(page, "executions-list-1440x900");
});

test("at 390 px the rail and the MCP table stay inside the window", async ({ page }) => {
  const name = `narrow${Date.now()}`;
  await apiCall("POST", "/mcp-servers", {
    name,
    transport_type: "stdio",
    config: { command: "mcp-files", args: ["--root", "/srv/some/rather/long/path/for/a/phone"] },
  });
  await page.setViewportSize({ width: 390, height: 844 });
  await openConsole(page, "settings");
  const viewport = { x: 0, width: 390 };
  const rail = page.getByRole("navigation", { name: "Sections" });
  const items = rail.locator(".rail-item");
  await expect(items.first()).toBeVisible();
  for (const item of await items.all()) {
    await inside(item, viewport);
    await inside(item.locator(".rail-label"), item);
  }
  await expect(rail.getByRole("button", { name: /Activate (light|dark) theme/ })).toContainText("Theme");

  const mcp = page.locator("section", { has: page.getByRole("heading", { name: "MCP servers" }) });
  const row = mcp.getByRole("row", { name: new RegExp(name) });
  await inside(row.getByRole("button", { name: `Delete ${name}` }), mcp);
  await inside(row.getByRole("button", { name: `Edit ${name}` }), mcp);
  await inside(mcp, viewport);
  await screenshot(page, "settings-390x844");
});

test("a refused request reads as the server's sentence", async ({ page }) => {
  await openConsole(page, "projects/new");
  await page.getByLabel("Name").fill("Ghost");
  await page.getByLabel("Path").fill("/nonexistent/ghost-project");
  await page.getByRole("button", { name: "Register" }).click();
  const alert = page.getByRole("alert");
  await expect(alert).toHaveText("path does not exist: /nonexistent/ghost-project");
});

async function tile(page: Page, label: string): Promise<Locator> {
  return page.getByRole("button", { name: new RegExp(`^\\d+\\s*${label}$`) });
}

test("lists, dashboard and an agent's page see past the newest hundred executions", async ({ page }) => {
  const a = await agent();
  const old = await apiCall<{ id: string; name: string }>("POST", "/projects", {
    name: `Old ${Date.now()}`,
    path: projectDir("old"),
  });
  const busy = await apiCall<{ id: string }>("POST", "/projects", { name: `Busy ${Date.now()}`, path: projectDir("busy") });

  const failed = await start("fail early", { project_id: old.id, title: "Old failure" });
  await waitForSession(failed.session_id, "failed");
  // The hundred after it must be newer by the server's clock (whole seconds).
  const createdAt = Date.parse(failed.execution.created_at);
  await expect.poll(() => Date.now() - createdAt, { timeout: 5_000 }).toBeGreaterThan(1_000);

  for (let batch = 0; batch < 10; batch++) {
    await Promise.all(
      Array.from({ length: 10 }, async (_, i) => {
        const c = await start(`filler ${batch * 10 + i}`, { project_id: busy.id, title: `Filler ${batch * 10 + i}` });
        await apiCall("POST", `/executions/${c.execution.id}/cancel`, {});
      }),
    );
  }

  // One execution with an open question, one between turns without any, both
  // later than the hundred by the server's clock so the feed shows them first.
  const fillersDone = Date.now();
  await expect.poll(() => Date.now() - fillersDone, { timeout: 5_000 }).toBeGreaterThan(1_100);
  const asked = await start("plan the work", { project_id: busy.id, title: "Asked" });
  opened.push(asked.execution.id);
  const quiet = await start("hello", { project_id: busy.id, title: "Between turns" });
  opened.push(quiet.execution.id);
  await waitForSession(asked.session_id, "input-required");
  await waitForSession(quiet.session_id, "input-required");
  await escalate(asked.session_id, "Which branch?");

  // The project filter reaches the old execution.
  await openConsole(page, "executions");
  const list = page.getByRole("navigation", { name: "Executions" });
  await list.getByLabel("Project filter").selectOption({ label: old.name });
  await expect(list.getByRole("link", { name: /Old failure/ })).toBeVisible({ timeout: 20_000 });
  await expect(list.getByRole("listitem")).toHaveCount(1);

  // The dashboard counts it, and its feed finds it under its tile.
  await openConsole(page, "");
  const waiting = await tile(page, "Waiting");
  await expect(waiting).toHaveText(/^1\s*Waiting$/, { timeout: 20_000 });
  const feed = page.locator(".activity li");
  await expect(feed.filter({ hasText: "Asked" })).toContainText("is awaiting input");
  await expect(feed.filter({ hasText: "Between turns" })).not.toContainText("awaiting input");
  await expect(feed.filter({ hasText: "is awaiting input" })).toHaveCount(1);
  await (await tile(page, "Failed 24h")).click();
  await expect(feed.filter({ hasText: "Old failure" })).toContainText("failed");

  // The agent's page lists what it ran.
  await openConsole(page, `agents/${a.id}`);
  const recent = page.locator("section", { has: page.getByRole("heading", { name: "Recent executions" }) });
  await expect(recent.getByRole("listitem")).toHaveCount(10, { timeout: 20_000 });
  await expect(recent).not.toContainText("No executions for this agent yet.");
  // Its rows and the project's read the statuses as every other list does.
  const labelled = async (rows: Locator) => {
    await expect(rows.filter({ hasText: "Asked" }).locator(".status")).toHaveText("Awaiting Input", { timeout: 20_000 });
    await expect(rows.filter({ hasText: "Between turns" }).locator(".status")).toHaveText("Turn Complete");
    await expect(rows.filter({ hasText: "Filler" }).first().locator(".status")).toHaveText("Canceled");
    for (const raw of [/input-required/, /^canceled$/]) await expect(rows.locator(".status", { hasText: raw })).toHaveCount(0);
  };
  await labelled(recent.getByRole("listitem"));
  await openConsole(page, `projects/${busy.id}`);
  await labelled(page.locator(".main-pane li", { has: page.locator(".status") }));
  await screenshot(page, "project-executions");
});
