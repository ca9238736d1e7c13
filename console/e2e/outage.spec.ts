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
