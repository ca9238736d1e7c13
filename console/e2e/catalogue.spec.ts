import { apiCall, expect, openConsole, projectDir, screenshot, test } from "./fixtures";
import type { Page } from "@playwright/test";

async function createDriver(page: Page, name: string, platform: string) {
  await openConsole(page, "settings");
  const drivers = page.locator("section", { has: page.getByRole("heading", { name: "Drivers" }) });
  await drivers.getByLabel("Driver name").fill(name);
  await drivers.getByLabel("Platform").selectOption({ label: platform });
  await drivers.getByRole("button", { name: "Add driver" }).click();
  await expect(drivers.getByRole("listitem").filter({ hasText: name })).toBeVisible();
}

async function deleteDriverOf(platform: string) {
  const drivers = await apiCall<{ id: string; platform: string }[]>("GET", "/drivers");
  for (const d of drivers.filter((x) => x.platform === platform)) await apiCall("DELETE", `/drivers/${d.id}`);
}

test("drivers, agents, projects and MCP servers from creation to deletion", async ({ page }) => {
  // One driver per platform: free the platform first.
  await deleteDriverOf("acp");
  await createDriver(page, "Local ACP", "ACP");

  // An agent with a credential in its configuration, top level and nested.
  await page.getByRole("link", { name: "Agents" }).click();
  await page.getByRole("link", { name: "New agent" }).click();
  await page.getByLabel("Name").fill("Reviewer");
  await page.getByLabel("Description").fill("Reviews pull requests");
  await page.getByLabel("Driver").selectOption({ label: "Local ACP (ACP)" });
  await page.getByLabel("Config (JSON object)").fill("not json");
  await page.getByRole("button", { name: "Add agent" }).click();
  await expect(page.getByRole("alert")).toHaveText("Invalid JSON object");
  await page
    .getByLabel("Config (JSON object)")
    .fill(JSON.stringify({ command: "claude", api_key: "sk-live-1234567890WXYZ", env: { GH_TOKEN: "ghp_abcdefghij9876" } }));
  await page.getByRole("button", { name: "Add agent" }).click();
  await expect(page.getByRole("heading", { name: "Reviewer" })).toBeVisible();
  const config = page.locator(".config-list");
  await expect(config).toContainText("●●●●●●WXYZ");
  await expect(config).toContainText("●●●●●●9876");
  await expect(page.locator("body")).not.toContainText("sk-live-1234567890");
  await expect(page.locator("body")).not.toContainText("ghp_abcdefghij");
  await screenshot(page, "agent-detail");

  // An MCP server, with the editor's own checks first: nothing reaches the server.
  await openConsole(page, "settings");
  const mcp = page.locator("section", { has: page.getByRole("heading", { name: "MCP servers" }) });
  await mcp.getByRole("button", { name: "Add MCP server" }).click();
  const editor = mcp.getByLabel("Server definition (JSON)");
  const posts: string[] = [];
  page.on("request", (r) => {
    if (r.method() !== "GET" && r.url().includes("/api/mcp-servers")) posts.push(r.url());
  });
  for (const [text, message] of [
    ['{"loomwright":{"type":"stdio","command":"x"}}', 'Server name "loomwright" is reserved'],
    ['{"a":{"type":"stdio"},"b":{"type":"http"}}', "Config must have exactly one server entry (multiple servers found)"],
    ['{"files":{"type":"sse"}}', 'Server type must be "stdio" or "http"'],
  ]) {
    await editor.fill(text);
    await mcp.getByRole("button", { name: "Save server" }).click();
    await expect(mcp.getByRole("alert")).toHaveText(message);
  }
  expect(posts).toEqual([]);
  await editor.fill(JSON.stringify({ files: { type: "stdio", command: "mcp-files", args: ["--root", "/srv"] } }));
  await mcp.getByRole("button", { name: "Save server" }).click();
  const row = mcp.getByRole("row", { name: /files/ });
  await expect(row).toContainText("stdio");
  await expect(row).toContainText("mcp-files --root /srv");

  // Editing starts from the stored server written back as the editor's text.
  await row.getByRole("button", { name: "Edit files" }).click();
  await expect(editor).toHaveValue(/^\{\n  "files": \{\n    "type": "stdio",\n[\s\S]*"command": "mcp-files"/);
  await editor.fill(JSON.stringify({ files: { type: "http", url: "http://127.0.0.1:7000/mcp" } }));
  await mcp.getByRole("button", { name: "Save server" }).click();
  await expect(row).toContainText("HTTP");
  await expect(row).toContainText("http://127.0.0.1:7000/mcp");
  await screenshot(page, "settings");

  // A project from a real directory, then its pool and attached servers.
  const dir = projectDir("shop");
  await openConsole(page, "projects/new");
  await page.getByLabel("Name").fill("  Shop  ");
  await page.getByLabel("Path").fill(dir);
  await page.getByRole("button", { name: "Register" }).click();
  const closeWarning = page.getByRole("button", { name: "Close" });
  await expect(page.getByRole("heading", { name: "Shop" }).or(closeWarning)).toBeVisible();
  if (await closeWarning.isVisible()) await closeWarning.click();
  await expect(page.getByRole("heading", { name: "Shop" })).toBeVisible();
  await expect(page.getByText("No MCP servers assigned to this project.")).toBeVisible();

  // A new project starts with the enabled agents in its pool.
  await page.getByRole("button", { name: "Remove agent Reviewer" }).click();
  await expect(page.getByText("No agents assigned to this project.")).toBeVisible();
  await page.getByLabel("Agent to add").selectOption({ label: "Reviewer" });
  await page.getByRole("button", { name: "Add agent" }).click();
  await expect(page.getByRole("button", { name: "Remove agent Reviewer" })).toBeVisible();
  await expect(page.getByLabel("Agent to add").locator("option", { hasText: "Reviewer" })).toHaveCount(0);

  await page.getByLabel("MCP server to attach").selectOption({ label: "files" });
  await page.getByRole("button", { name: "Attach" }).click();
  await expect(page.getByRole("button", { name: "Remove MCP server files" })).toBeVisible();
  await screenshot(page, "project-detail");

  await page.getByRole("button", { name: "Remove MCP server files" }).click();
  await expect(page.getByText("No MCP servers assigned to this project.")).toBeVisible();

  // Edit sends only what changed.
  await page.getByRole("link", { name: "Edit" }).click();
  const patches: string[] = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH") patches.push(r.postData() ?? "");
  });
  await page.getByLabel("Name").fill("Shop Front");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByRole("heading", { name: "Shop Front" })).toBeVisible();
  expect(patches).toEqual(['{"name":"Shop Front"}']);

  // Delete asks first, then returns to the list.
  await page.getByRole("button", { name: "Delete" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete Project" });
  await expect(dialog).toContainText('Are you sure you want to delete "Shop Front"? Existing executions');
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(page).toHaveURL(/#\/projects$/);
  await expect(page.getByRole("navigation", { name: "Projects" })).not.toContainText("Shop Front");

  // Editing an agent sends only what changed, a cleared description as null.
  await openConsole(page, "agents");
  await page.getByRole("navigation", { name: "Agents" }).getByRole("link", { name: /Reviewer/ }).click();
  await page.getByRole("link", { name: "Edit" }).click();
  await expect(page.getByText("Driver cannot be changed after creation.")).toBeVisible();
  patches.length = 0;
  await page.getByLabel("Description").fill("");
  await page.getByLabel("System prompt").fill("Be brief.");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByText("Be brief.")).toBeVisible();
  expect(patches.map((p) => JSON.parse(p))).toEqual([{ description: null, system_prompt: "Be brief." }]);

  // The agent and the MCP server go too.
  await page.getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete Agent" }).getByRole("button", { name: "Delete" }).click();
  await expect(page).toHaveURL(/#\/agents$/);
  await expect(page.getByText("No agents yet.")).toBeVisible();

  await openConsole(page, "settings");
  await page.getByRole("button", { name: "Delete files" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete MCP Server" });
  await expect(confirm).toContainText('Are you sure you want to delete "files"?');
  await confirm.getByRole("button", { name: "Delete" }).click();
  await expect(page.getByText("No MCP servers yet.")).toBeVisible();
});

test("quick add reuses a driver of the template's platform or creates one", async ({ page }) => {
  await deleteDriverOf("codex_sdk");
  await openConsole(page, "agents");
  await page.getByRole("button", { name: "Codex" }).click();
  await expect(page.getByLabel("Name")).toHaveValue("Codex");
  await expect(page.getByLabel("Description")).toHaveValue("OpenAI Codex CLI Agent");
  await expect(page.getByLabel("Driver")).toHaveValue(/.+/);
  await expect(page.getByLabel("Config (JSON object)")).toHaveValue(/"command": "codex"/);
  const after = await apiCall<{ name: string; platform: string }[]>("GET", "/drivers");
  expect(after.filter((d) => d.platform === "codex_sdk")).toEqual([expect.objectContaining({ name: "codex_sdk" })]);
  await page.getByRole("button", { name: "Add agent" }).click();
  await expect(page.getByRole("heading", { name: "Codex" })).toBeVisible();
  await screenshot(page, "agents");

  // A second quick add of the same platform reuses that driver.
  await page.getByRole("button", { name: "Codex" }).click();
  await expect(page.getByLabel("Name")).toHaveValue("Codex");
  const again = await apiCall<{ platform: string }[]>("GET", "/drivers");
  expect(again.filter((d) => d.platform === "codex_sdk")).toHaveLength(1);
});

test("leaving a form with unsaved changes asks first; refusing stays", async ({ page }) => {
  await openConsole(page, "projects/new");
  await page.getByLabel("Name").fill("Half typed");
  const questions: string[] = [];
  page.once("dialog", (d) => {
    questions.push(d.message());
    void d.dismiss();
  });
  await page.getByRole("link", { name: "Home" }).click();
  await expect(page.getByLabel("Name")).toHaveValue("Half typed");
  await expect(page).toHaveURL(/#\/projects\/new$/);
  expect(questions).toEqual(["You have unsaved changes. Leave anyway?"]);
  page.once("dialog", (d) => void d.accept());
  await page.getByRole("link", { name: "Home" }).click();
  await expect(page.getByRole("heading", { name: "Loomwright" })).toBeVisible();
});

test("theme toggle switches and persists; narrow windows stay usable", async ({ page }) => {
  await openConsole(page, "");
  const html = page.locator("html");
  const start = (await html.getAttribute("class")) ?? "";
  const toLight = !start.includes("light");
  await page.getByRole("button", { name: toLight ? "Activate light theme" : "Activate dark theme" }).click();
  await expect(html).toHaveClass(toLight ? /light/ : /^(?!.*light)/);
  await page.reload();
  await expect(html).toHaveClass(toLight ? /light/ : /^(?!.*light)/);
  await screenshot(page, toLight ? "home-light" : "home-dark");
  await page.setViewportSize({ width: 420, height: 800 });
  await openConsole(page, "settings");
  await expect(page.getByRole("heading", { name: "Settings" })).toBeVisible();
  await screenshot(page, "settings-narrow");
});
