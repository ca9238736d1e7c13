import { mkdtempSync } from "node:fs";
import path from "node:path";
import { apiOf, expect, fastForwardUntil, registerAgent, screenshot, startExecution, test, waitForSession } from "./fixtures";
import { withOwnServer } from "./server";

test("the agent page, the project page and the executions column keep their rows while the server is away", async ({ page }) => {
  // It stops its own server under each list and starts it again.
  test.setTimeout(180_000);
  await withOwnServer("lists", async (server) => {
    const call = apiOf(() => server.url);
    const a = await registerAgent(call, "agent.sh");
    const project = await call<{ id: string }>("POST", "/projects", { name: "Kept lists", path: mkdtempSync(path.join(server.dir, "project-")) });
    const first = await startExecution(call, a.id, "first", { project_id: project.id, title: "First kept" });
    const second = await startExecution(call, a.id, "second", { project_id: project.id, title: "Second kept" });
    for (const created of [first, second]) await waitForSession(call, created.session_id, "input-required");

    const section = (heading: string) =>
      page.locator("main section").filter({ has: page.getByRole("heading", { name: heading, exact: true }) });
    const cases = [
      { name: "agent-page", fragment: `agents/${a.id}`, list: section("Recent executions"), rows: "ul.rows > li" },
      { name: "project-page", fragment: `projects/${project.id}`, list: section("Executions"), rows: "ul.rows > li" },
      {
        name: "executions-column",
        fragment: `execution/${first.execution.id}`,
        list: page.getByRole("navigation", { name: "Executions" }),
        rows: ".item-list > li",
      },
    ];
    // The lists' polling and its retry are moved on by the page's clock, so
    // the outage lasts only until the first refresh has failed.
    await page.clock.install();
    for (const { name, fragment, list, rows: rowSelector } of cases) {
      await test.step(name, async () => {
        await page.goto(`${server.url}/#/${fragment}`);
        const rows = list.locator(rowSelector);
        await expect(rows).toHaveCount(2, { timeout: 20_000 });
        const alerts = list.getByRole("alert");
        await expect(alerts).toHaveCount(0);

        await server.stop();
        await fastForwardUntil(page, () => alerts.count(), 1);
        // Soft, so that a run reports every page.
        await expect.soft(alerts).toHaveClass(/\brefresh-error\b/);
        await expect.soft(alerts).toContainText("Could not refresh");
        await expect.soft(alerts).toContainText("showing what was loaded.");
        await expect.soft(rows).toHaveCount(2);
        await screenshot(page, `${name}-server-away`);

        await server.start();
        await fastForwardUntil(page, () => alerts.count(), 0);
        await expect.soft(rows).toHaveCount(2);
      });
    }
  });
});

test("an agent page and a project page revisited during an outage show what they had loaded and read again once the server is back", async ({
  page,
  context,
}) => {
  // It stops its own server with both pages open and starts it again; the
  // pages run on their own clock, as the issue is how they recover in time.
  test.setTimeout(180_000);
  await withOwnServer("revisit", async (server) => {
    const call = apiOf(() => server.url);
    const a = await registerAgent(call, "agent.sh");
    const projectName = `Revisited ${Date.now()}`;
    const project = await call<{ id: string }>("POST", "/projects", { name: projectName, path: mkdtempSync(path.join(server.dir, "project-")) });
    const created = await startExecution(call, a.id, "revisit", { project_id: project.id, title: "Revisited run" });
    await waitForSession(call, created.session_id, "input-required");

    const pages = [
      { name: "agent-page", tab: page, fragment: `agents/${a.id}`, title: a.name, section: "Recent executions" },
      { name: "project-page", tab: await context.newPage(), fragment: `projects/${project.id}`, title: projectName, section: "Executions" },
    ].map((c) => {
      const main = c.tab.locator("main");
      const rows = main
        .locator("section")
        .filter({ has: c.tab.getByRole("heading", { name: c.section, exact: true }) })
        .locator("ul.rows > li");
      return { ...c, main, heading: main.getByRole("heading", { level: 1, name: c.title }), rows };
    });
    const showsItsData = async ({ heading, rows }: (typeof pages)[number]) => {
      await expect.soft(heading).toBeVisible();
      await expect.soft(rows).toHaveCount(1);
      await expect.soft(rows.getByRole("link", { name: "Revisited run" })).toBeVisible();
    };

    for (const c of pages) {
      await c.tab.clock.install();
      await c.tab.goto(`${server.url}/#/${c.fragment}`);
      await expect(c.rows).toHaveCount(1, { timeout: 20_000 });
      await expect(c.tab.getByRole("alert")).toHaveCount(0);
      // What the page read is some seconds old when the server goes, so a
      // revisit reads it again; the clock runs on as usual after the jump.
      await c.tab.clock.fastForward(10_000);
    }

    await server.stop();
    for (const c of pages) {
      await test.step(`${c.name} during the outage`, async () => {
        await c.rows.getByRole("link", { name: "Revisited run" }).click();
        await expect(c.tab).toHaveURL(new RegExp(`#/execution/${created.execution.id}$`));
        await c.tab.goBack();
        await expect(c.tab).toHaveURL(new RegExp(`#/${c.fragment}$`));
        // Once the page's own read has failed it says so, above what it had loaded.
        await expect.soft(c.main.locator("article > .refresh-error")).toContainText("Could not refresh", { timeout: 15_000 });
        await expect.soft(c.main.locator("p.error:not(.refresh-error)")).toHaveCount(0);
        await showsItsData(c);
        await screenshot(c.tab, `${c.name}-revisited-server-away`);
      });
    }

    await server.start();
    for (const c of pages) {
      await test.step(`${c.name} after the server is back`, async () => {
        // Read again by the page itself, without a reload: a hang guard, not a figure.
        await expect.soft(c.tab.getByRole("alert")).toHaveCount(0, { timeout: 15_000 });
        await showsItsData(c);
      });
    }
  });
});
