import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { apiCall, expect, openConsole, projectDir, screenshot, serverUrl, test } from "./fixtures";
import type { Page } from "@playwright/test";

const AGENT_SCRIPT = path.join(import.meta.dirname, "fixtures", "agent.sh");

interface Created {
  execution: { id: string };
  session_id: string;
}

let agentId = "";
let agentName = "";

// The shell agent, registered once for all flows of this file.
async function agent(): Promise<{ id: string; name: string }> {
  if (!agentId) {
    const drivers = await apiCall<{ id: string; platform: string }[]>("GET", "/drivers");
    const driver = drivers.find((d) => d.platform === "claude_sdk");
    if (!driver) throw new Error("no claude_sdk driver");
    agentName = `Shell ${Date.now()}`;
    const created = await apiCall<{ id: string }>("POST", "/agents", {
      name: agentName,
      driver_id: driver.id,
      config: { command: AGENT_SCRIPT },
    });
    agentId = created.id;
  }
  return { id: agentId, name: agentName };
}

async function startByApi(text: string, extra: Record<string, unknown>): Promise<Created> {
  const a = await agent();
  const created = await apiCall<Created>("POST", "/executions", {
    root_agent_id: a.id,
    agent_ids: [a.id],
    parts: [{ text }],
    ...extra,
  });
  opened.push(created.execution.id);
  return created;
}

async function waitForSession(sessionId: string, status: string): Promise<void> {
  await expect
    .poll(async () => (await apiCall<{ status: string }>("GET", `/sessions/${sessionId}`)).status, { timeout: 20_000 })
    .toBe(status);
}

// Workers keep a session between turns: an execution left open would hold one
// of the two workers for the flows after it. A flow cancels what it started as
// it ends, and whatever a failed flow left open is canceled after it, so that
// one failure does not starve the flows that follow of workers.
const opened: string[] = [];
test.afterEach(async () => {
  for (const id of opened.splice(0)) await apiCall("POST", `/executions/${id}/cancel`, {}).catch(() => undefined);
});

async function cancelExecution(executionId: string): Promise<void> {
  await apiCall("POST", `/executions/${executionId}/cancel`, {});
}

// A git repository with a README on its first commit on "main", registered as
// a project named `name` and the current time.
async function gitProject(dir: string, name: string): Promise<{ id: string }> {
  const repo = projectDir(dir);
  const git = (...args: string[]) => execFileSync("git", ["-C", repo, ...args], { stdio: "pipe" });
  git("init", "-q", "-b", "main");
  writeFileSync(path.join(repo, "README.md"), "readme\n");
  git("add", ".");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "start");
  return apiCall<{ id: string }>("POST", "/projects", { name: `${name} ${Date.now()}`, path: repo });
}

// The execution the page shows, one the form started: canceled after the flow
// whatever its outcome.
function executionIdOf(page: Page): string {
  const match = /#\/execution\/([^?]+)/.exec(page.url());
  if (!match) throw new Error(`not an execution view: ${page.url()}`);
  const id = decodeURIComponent(match[1]);
  if (!opened.includes(id)) opened.push(id);
  return id;
}

async function chat(page: Page) {
  await page.getByRole("tab", { name: "Chat" }).click();
  return page.getByLabel("Chat");
}

test("an execution from the form: live lines, a second turn, a stopped turn, cancel and re-run", async ({ page }) => {
  const a = await agent();
  const work = projectDir("work");
  await openConsole(page, "executions/new");
  const form = page.getByRole("form", { name: "New execution" });
  await form.getByLabel("Root agent").selectOption({ label: a.name });
  await form.getByLabel("Task", { exact: true }).fill("hello world");
  const start = form.getByRole("button", { name: "Start" });
  await expect(start).toBeDisabled();
  await expect(form).toContainText("Select a project or specify a working directory.");
  await form.getByLabel("Working directory").fill(work);
  await start.click();

  await expect(page).toHaveURL(/#\/execution\//);
  const first = executionIdOf(page);
  const rows = await chat(page);
  await expect(page).toHaveURL(/\?view=chat$/);
  await expect(rows).toContainText("echo: hello world", { timeout: 20_000 });
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("hello world");
  const composer = page.getByLabel("Message");
  await expect(composer).toHaveAttribute("placeholder", "Type a message...");

  await expect(page.locator(".detail-head .stream")).toHaveText("Live");

  // Images: other formats and oversized files are refused; a PNG goes with the text.
  const picker = page.locator(".composer input[type=file]");
  await picker.setInputFiles({ name: "doc.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4") });
  await expect(page.locator(".composer [role=alert]")).toHaveText(
    "Unsupported format: application/pdf. Use JPEG, PNG, WebP, or GIF.",
  );
  await picker.setInputFiles({ name: "huge.png", mimeType: "image/png", buffer: Buffer.alloc(5 * 1024 * 1024 + 1) });
  await expect(page.locator(".composer [role=alert]")).toHaveText("huge.png exceeds 5MB limit.");
  const png = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
    "base64",
  );
  await picker.setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: png });
  await expect(page.getByRole("img", { name: "dot.png" })).toBeVisible();

  // A second turn, sent with Enter.
  await composer.fill("second round");
  await composer.press("Enter");
  await expect(rows).toContainText("echo: second round", { timeout: 20_000 });
  await expect(rows.locator("[data-kind=user]")).toHaveCount(2);
  await expect(rows.locator("[data-kind=image] img")).toHaveAttribute("src", /^data:image\/png;base64,iVBOR/);
  await screenshot(page, "execution-chat");

  // A long turn is stopped; its late output never arrives.
  await expect(composer).toHaveAttribute("placeholder", "Type a message...", { timeout: 20_000 });
  await composer.fill("sleep now");
  await page.getByRole("button", { name: "Send" }).click();
  await expect(rows).toContainText("sleeping", { timeout: 20_000 });
  await page.getByRole("button", { name: "Stop current turn" }).click();
  await expect(composer).toHaveAttribute("placeholder", "Type a message...", { timeout: 20_000 });
  await expect(rows).not.toContainText("woke up");

  // Every stored event shows once in the log, whatever the stream replayed:
  // looked at once the log shows the newest stored event, as the tab lays out
  // its rows after it opens.
  await page.getByRole("tab", { name: "Log" }).click();
  const log = page.getByLabel("Event log");
  const events = await apiCall<{ id: number }[]>("GET", `/executions/${first}/events`);
  await expect(log.locator("li").filter({ hasText: `#${events[events.length - 1].id} ` })).toBeVisible();
  const ids = await log.locator("li > span.mono").allTextContents();
  expect(new Set(ids).size).toBe(ids.length);
  expect(ids.length).toBeGreaterThan(5);

  // Cancel, behind its confirmation.
  await page.getByRole("button", { name: "Cancel", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Cancel Execution" });
  await expect(dialog).toContainText("Cancel this execution? The agent will be stopped.");
  await dialog.getByRole("button", { name: "Cancel Execution" }).click();
  await expect(page.locator(".detail-head .status")).toHaveText("Canceled", { timeout: 20_000 });
  await screenshot(page, "execution-canceled");

  // Re-run copies task, title and agents into the form.
  await page.getByRole("link", { name: "Re-run", exact: true }).click();
  const again = page.getByRole("form", { name: "New execution" });
  await expect(again.getByLabel("Title")).toHaveValue("Re-run: hello world");
  await expect(again.getByLabel("Task", { exact: true })).toHaveValue("hello world");
  await again.getByLabel("Working directory").fill(work);
  await again.getByRole("button", { name: "Start" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Re-run: hello world");
  await expect(await chat(page)).toContainText("echo: hello world", { timeout: 20_000 });
  await cancelExecution(executionIdOf(page));
});

test("an escalated question is answered from the decisions panel", async ({ page }) => {
  const created = await startByApi("plan the work", { cwd: projectDir("ask"), title: "Needs a choice" });
  const root = created.session_id;
  await waitForSession(root, "input-required");

  const rpc = await fetch(`${serverUrl()}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", Authorization: `Bearer ${root}` },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "tools/call",
      params: {
        name: "escalate",
        arguments: {
          questions: [
            {
              question: "Which database?",
              context: "Both work",
              options: [
                { label: "SQLite", description: "simple" },
                { label: "PostgreSQL", description: "shared" },
              ],
            },
          ],
        },
      },
    }),
  });
  expect(rpc.status).toBe(200);
  expect(await rpc.text()).toContain("batch_id");

  // The dashboard counts it as waiting and its feed says so.
  await openConsole(page, "");
  const waiting = page.getByRole("button", { name: /Waiting/ });
  await expect(waiting).toContainText("1", { timeout: 20_000 });
  await waiting.click();
  await expect(page.locator(".activity li")).toHaveCount(1);
  await expect(page.locator(".activity li")).toContainText("Needs a choice is awaiting input");

  await openConsole(page, `execution/${created.execution.id}`);
  const panel = page.getByRole("complementary", { name: "Decisions" });
  await expect(panel).toContainText("DECISIONS (1)", { timeout: 20_000 });
  await expect(page.locator(".detail-head .status")).toHaveText("Awaiting Input");
  const card = panel.locator(".decision-card");
  await expect(card).toContainText("Needs a choice");
  await expect(card).toContainText("Which database?");
  await screenshot(page, "decisions-panel");
  const submit = card.getByRole("button", { name: "Submit Answer" });
  await expect(submit).toBeDisabled();
  await card.getByRole("radio", { name: "PostgreSQL" }).check();
  await submit.click();
  await expect(panel).toContainText("No pending decisions", { timeout: 20_000 });
  await expect(await chat(page)).toContainText("echo: PostgreSQL", { timeout: 20_000 });
  await waitForSession(root, "input-required");
  await expect(page.locator(".detail-head .status")).toHaveText("Turn Complete", { timeout: 20_000 });
  await cancelExecution(created.execution.id);
});

test("the diff of a git project's session after the agent changed a file", async ({ page }) => {
  const project = await gitProject("repo", "Repo");
  const created = await startByApi("edit the readme", { project_id: project.id, title: "Edit readme" });
  await waitForSession(created.session_id, "input-required");

  await openConsole(page, `execution/${created.execution.id}?view=diff`);
  await expect(page.getByLabel("Diff base")).toBeVisible({ timeout: 20_000 });
  const pane = page.locator(".diff-pane");
  await expect(pane.locator(".diff-files")).toContainText("README.md");
  await expect(pane).toContainText("+edited by the agent");
  await screenshot(page, "execution-diff");
  await cancelExecution(created.execution.id);
});

test("a file the agent added shows in the diff as a new file", async ({ page }) => {
  const project = await gitProject("fresh", "Fresh");
  const created = await startByApi("newfile please", { project_id: project.id, title: "Add a file" });
  await waitForSession(created.session_id, "input-required");

  await openConsole(page, `execution/${created.execution.id}?view=diff`);
  const pane = page.locator(".diff-pane");
  await expect(pane.locator(".diff-files")).toContainText("NEW.md", { timeout: 20_000 });
  await expect(pane.locator(".diff-files li", { hasText: "NEW.md" }).locator(".diff-status")).toHaveText("A");
  const file = pane.locator(".diff-file", { has: page.locator(".diff-name", { hasText: "NEW.md" }) });
  await expect(file.locator(".diff-name")).toContainText("new file");
  await expect(file.locator(".diff-add")).toHaveText(["+brand new"]);
  await screenshot(page, "execution-diff-new-file");
  await cancelExecution(created.execution.id);
});

test("a failed run shows its error and standard error, alone under the Errors filter", async ({ page }) => {
  const created = await startByApi("fail on purpose", { cwd: projectDir("fail"), title: "Doomed" });
  await waitForSession(created.session_id, "failed");
  await openConsole(page, `execution/${created.execution.id}?view=chat`);
  await expect(page.locator(".detail-head .status")).toHaveText("Failed", { timeout: 20_000 });
  const rows = page.getByLabel("Chat");
  await expect(rows.locator("[data-kind=error]").first()).toContainText("agent command exited with status 7");
  await expect(rows.locator("[data-kind=error]").first()).toContainText("agent error: fail on purpose");
  await expect(rows).toContainText("about to fail");
  await page.getByRole("tab", { name: "Errors" }).click();
  await expect(rows).not.toContainText("about to fail");
  await expect(rows.locator("[data-kind=error]").first()).toBeVisible();
  await expect(page.getByRole("link", { name: "Re-run", exact: true })).toBeVisible();
  await expect(page.getByRole("button", { name: "Cancel", exact: true })).toHaveCount(0);
  await screenshot(page, "execution-failed");
});
