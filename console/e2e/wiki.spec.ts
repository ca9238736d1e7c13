import { apiCall, expect, openConsole, projectDir, screenshot, test } from "./fixtures";
import type { Page } from "@playwright/test";

test.describe.configure({ mode: "serial" });

interface Project {
  id: string;
  name: string;
}

let project: Project;

test.beforeAll(async () => {
  project = await apiCall<Project>("POST", "/projects", { name: "Handbook", path: projectDir("handbook") });
});

async function openSearchFor(page: Page, name: string) {
  await openConsole(page, "wiki");
  await page.getByLabel("Project").selectOption({ label: name });
}

test("write a page, find it, edit over a newer revision, read the history", async ({ page }) => {
  await openSearchFor(page, "Handbook");
  await expect(page.getByText("No wiki pages yet.")).toBeVisible();

  await page.getByRole("searchbox", { name: "Search" }).fill("Release Checklist!");
  await page.getByRole("button", { name: "Create new page" }).click();
  const slug = page.getByLabel("New page slug");
  await expect(slug).toHaveValue("release-checklist");
  await slug.fill("Bad Slug");
  await expect(page.getByRole("alert")).toHaveText("Lowercase letters, numbers, hyphens only");
  await slug.fill("");
  await expect(page.getByRole("alert")).toHaveText("Slug is required");
  await slug.fill("release-checklist");
  await page.getByRole("button", { name: "Create", exact: true }).click();

  await expect(page.getByRole("heading", { name: "New Page: release-checklist" })).toBeVisible();
  await expect(page).toHaveURL(new RegExp(`#/wiki/${project.id}/release-checklist$`));
  // A first revision keeps no summary, so the editor asks for none.
  await expect(page.getByLabel("Edit summary")).toHaveCount(0);
  await page.getByLabel("Title").fill("Release checklist");
  await page.getByLabel("Body (markdown)").fill("# Steps\n\nTag the build, then announce the **zeppelin** release.\n");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByRole("heading", { name: "Release checklist", level: 1 })).toBeVisible();
  await expect(page.getByText(/rev 1/)).toBeVisible();

  // The search tab finds it by a word of its body.
  await page.getByRole("tab", { name: "Search" }).click();
  await expect(page).toHaveURL(/#\/wiki$/);
  await page.getByRole("searchbox", { name: "Search" }).fill("zeppelin");
  const hit = page.locator(".wiki-list").getByRole("button", { name: /Release checklist/ });
  await expect(hit).toBeVisible();
  await expect(hit).toContainText("release-checklist");
  await page.getByRole("searchbox", { name: "Search" }).fill("nonexistentword");
  await expect(page.getByText('No pages matching "nonexistentword".')).toBeVisible();
  await page.getByRole("searchbox", { name: "Search" }).fill("zeppelin");
  await expect(hit).toBeVisible();
  await screenshot(page, "wiki-search");
  await hit.click();

  // Start editing from revision 1; meanwhile someone else saves revision 2.
  await page.getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Body (markdown)").fill("# Steps\n\nMy version of the steps.\n");
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/release-checklist`, {
    title: "Release checklist",
    body: "Their version.",
    revision_number: 1,
    summary: "someone else",
  });

  // The unsaved edit survives a reload.
  await page.reload();
  await expect(page.getByLabel("Body (markdown)")).toHaveValue("# Steps\n\nMy version of the steps.\n");

  await page.getByLabel("Edit summary").fill("mine");
  await page.getByRole("button", { name: "Save" }).click();
  const conflict = page.getByRole("dialog", { name: "Edit Conflict" });
  await expect(conflict).toContainText("This page has been modified by someone else");
  await screenshot(page, "wiki-conflict");
  await conflict.getByRole("button", { name: "Keep my changes" }).click();
  await expect(page.getByLabel("Body (markdown)")).toHaveValue("# Steps\n\nMy version of the steps.\n");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByText("My version of the steps.")).toBeVisible();
  await expect(page.getByText(/rev 3/)).toBeVisible();
  const stored = await apiCall<{ body: string; revision_number: number }>(
    "GET",
    `/projects/${project.id}/wiki/pages/release-checklist`,
  );
  expect(stored).toMatchObject({ body: "# Steps\n\nMy version of the steps.\n", revision_number: 3 });

  // History shows each revision with the save that made it; an old one opens read-only.
  await page.getByRole("button", { name: "History" }).click();
  await expect(page.getByRole("button", { name: "Rev 2" })).toBeVisible();
  const revisionRow = (n: number) => page.locator(".revisions li").filter({ has: page.getByRole("button", { name: `Rev ${n}` }) });
  await expect(revisionRow(3)).toContainText("mine");
  await expect(revisionRow(2)).toContainText("someone else");
  await expect(revisionRow(2)).not.toContainText("mine");
  await expect(revisionRow(1)).not.toContainText("someone else");
  await page.getByRole("button", { name: "Rev 1" }).click();
  await expect(page.getByRole("heading", { name: "Revision 1" })).toBeVisible();
  await expect(page.getByText("zeppelin")).toBeVisible();
  await screenshot(page, "wiki-revision");
});

test("a relative link between pages opens the other page in the console", async ({ page, context }) => {
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/links`, {
    title: "Links",
    body: "See [the checklist](release-checklist) and [its steps](./Release-Checklist#steps).",
  });
  await openConsole(page, `wiki/${project.id}/links`);
  const markdown = page.locator(".markdown").first();
  await expect(markdown.getByRole("link", { name: "its steps" })).toHaveAttribute(
    "href",
    `#/wiki/${project.id}/release-checklist`,
  );
  await markdown.getByRole("link", { name: "the checklist" }).click();
  await expect(page).toHaveURL(new RegExp(`#/wiki/${project.id}/release-checklist$`));
  await expect(page.getByRole("heading", { name: "Release checklist", level: 1 })).toBeVisible();
  expect(context.pages()).toHaveLength(1);
});

test("a project's Wiki button opens a search tab for that project", async ({ page }) => {
  await apiCall("POST", "/projects", { name: "Another", path: projectDir("another") });
  await openConsole(page, `projects/${project.id}`);
  await page.getByRole("button", { name: "Wiki" }).click();
  await expect(page).toHaveURL(/#\/wiki$/);
  await expect(page.getByLabel("Project")).toHaveValue(project.id);
  await expect(page.locator(".wiki-list")).toContainText("Release checklist");
});

test("a stale edit can reload the latest version instead", async ({ page }) => {
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/faq`, { title: "FAQ", body: "first" });
  await openConsole(page, `wiki/${project.id}/FAQ`);
  await expect(page).toHaveURL(new RegExp(`#/wiki/${project.id}/faq$`));
  await page.getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Body (markdown)").fill("mine");
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/faq`, { title: "FAQ v2", body: "theirs", revision_number: 1 });
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("dialog", { name: "Edit Conflict" }).getByRole("button", { name: "Reload latest" }).click();
  await expect(page.getByLabel("Body (markdown)")).toHaveValue("theirs");
  await expect(page.getByLabel("Title")).toHaveValue("FAQ v2");
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByText(/rev 3/)).toBeVisible();
});

test("creating a page whose slug someone took meanwhile says so", async ({ page }) => {
  await openSearchFor(page, "Handbook");
  await page.getByRole("button", { name: "Create new page" }).click();
  await page.getByLabel("New page slug").fill("taken");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await expect(page.getByRole("heading", { name: "New Page: taken" })).toBeVisible();
  await expect(page.getByLabel("Title")).toHaveAttribute("placeholder", "taken");
  await page.getByLabel("Body (markdown)").fill("mine");
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/taken`, { title: "Taken", body: "theirs" });
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByRole("alert")).toHaveText("A page with this slug already exists.");
  await expect(page.getByLabel("Body (markdown)")).toHaveValue("mine");
});

test("page bodies render inert: no script runs, no handler attribute survives", async ({ page }) => {
  const body = [
    "# Hostile",
    "",
    "<script>window.__pwned = 'script'</script>",
    "",
    '<img src="x" onerror="window.__pwned = \'img\'">',
    "",
    '<a href="javascript:window.__pwned=\'link\'">html link</a>',
    "",
    "[md link](javascript:window.__pwned='md')",
    "",
    "![pic](x \"t\")",
    "",
    "```ts",
    "const answer: number = 42;",
    "```",
    "",
    "```mermaid",
    "graph TD; A-->B;",
    "```",
    "",
    "$$E = mc^2$$",
    "",
    "```diff",
    "--- a/x.txt",
    "+++ b/x.txt",
    "@@ -1 +1 @@",
    "-old",
    "+new",
    "```",
  ].join("\n");
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/hostile`, { title: "Hostile", body });
  await openConsole(page, `wiki/${project.id}/hostile`);
  const markdown = page.locator(".markdown").first();
  await expect(markdown.getByRole("heading", { name: "Hostile" })).toBeVisible();
  await expect(markdown.locator(".hljs")).toContainText("const answer");
  await expect(markdown.locator("img.diagram")).toBeVisible();
  await expect(markdown.locator(".katex")).toBeVisible();
  await expect(markdown.locator(".diff-add")).toHaveText("+new");
  await markdown.getByText("md link").click({ modifiers: [] }).catch(() => undefined);
  expect(await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned)).toBeUndefined();
  expect(await markdown.locator("script").count()).toBe(0);
  expect(await markdown.locator("[onerror]").count()).toBe(0);
  const hrefs = await markdown.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href") ?? ""));
  expect(hrefs.filter((h) => h.toLowerCase().startsWith("javascript:"))).toEqual([]);
  await screenshot(page, "wiki-page");
});

test("tabs: the first search tab stays, others close, a deleted page's tab goes", async ({ page }) => {
  await apiCall("PUT", `/projects/${project.id}/wiki/pages/to-delete`, { title: "To delete", body: "bye" });
  await openConsole(page, `wiki/${project.id}/to-delete`);
  await expect(page.getByRole("heading", { name: "To delete", level: 1 })).toBeVisible();
  await expect(page.getByRole("button", { name: "Close tab Search" })).toHaveCount(0);
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Delete Wiki Page" });
  await expect(dialog).toContainText('Are you sure you want to delete "to-delete"? This action cannot be undone.');
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(page.getByRole("tab", { name: "To delete" })).toHaveCount(0);
  const response = await fetch(`${process.env.LOOMWRIGHT_URL}/api/projects/${project.id}/wiki/pages/to-delete`);
  expect(response.status).toBe(404);
});
