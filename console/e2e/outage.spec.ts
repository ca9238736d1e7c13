import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { apiOf, expect, registerAgent, screenshot, startExecution, test, waitForSession } from "./fixtures";
import { startServer } from "./server";

test("the agent page, the project page and the executions column keep their rows while the server is away", async ({ page }) => {
  // It starts a server of its own, and again after each stop.
  test.setTimeout(180_000);
  const dir = mkdtempSync(path.join(tmpdir(), "loomwright-e2e-lists-"));
  let server = await startServer(dir);
  try {
    const call = apiOf(() => server.url);
    const a = await registerAgent(call, "agent.sh");
    const project = await call<{ id: string }>("POST", "/projects", { name: "Kept lists", path: mkdtempSync(path.join(dir, "project-")) });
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
    const fastForwardUntil = (probe: () => Promise<number>, expected: number) =>
      expect
        .poll(
          async () => {
            await page.clock.fastForward(5000);
            return probe();
          },
          { timeout: 60_000, intervals: [500] },
        )
        .toBe(expected);
    await page.clock.install();
    for (const { name, fragment, list, rows: rowSelector } of cases) {
      await test.step(name, async () => {
        await page.goto(`${server.url}/#/${fragment}`);
        const rows = list.locator(rowSelector);
        await expect(rows).toHaveCount(2, { timeout: 20_000 });
        const alerts = list.getByRole("alert");
        await expect(alerts).toHaveCount(0);

        const port = server.port;
        await server.stop();
        await fastForwardUntil(() => alerts.count(), 1);
        // Soft, so that a run reports every page.
        await expect.soft(alerts).toHaveClass(/\brefresh-error\b/);
        await expect.soft(alerts).toContainText("Could not refresh");
        await expect.soft(alerts).toContainText("showing what was loaded.");
        await expect.soft(rows).toHaveCount(2);
        await screenshot(page, `${name}-server-away`);

        server = await startServer(dir, port);
        await fastForwardUntil(() => alerts.count(), 0);
        await expect.soft(rows).toHaveCount(2);
      });
    }
  } finally {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
