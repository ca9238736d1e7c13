import { apiCall, expect, openConsole, projectDir, registerAgent, startExecution, test, waitForSession } from "./fixtures";

test("closing a confirmation without acting puts focus back on the control that opened it", async ({ page }) => {
  test.setTimeout(120_000);
  const a = await registerAgent(apiCall, "agent.sh");
  const created = await startExecution(apiCall, a.id, "hello", { cwd: projectDir("confirm"), title: "Asks first" });
  const project = await apiCall<{ id: string }>("POST", "/projects", { name: `Asks first ${Date.now()}`, path: projectDir("confirm-project") });
  try {
    await waitForSession(apiCall, created.session_id, "input-required");
    const execution = `execution/${created.execution.id}`;
    const tree = page.getByRole("navigation", { name: "Sessions" });
    const openers = [
      { fragment: execution, opener: page.getByRole("button", { name: "Cancel", exact: true }), dialog: "Cancel Execution", keep: "Keep Running" },
      { fragment: execution, opener: page.getByRole("button", { name: "Complete", exact: true }), dialog: "Complete Execution", keep: "Keep Running" },
      { fragment: execution, opener: tree.getByRole("button", { name: `Cancel session Lead (${a.name})` }), dialog: "Cancel Session", keep: "Keep Running" },
      { fragment: `projects/${project.id}`, opener: page.getByRole("button", { name: "Delete", exact: true }), dialog: "Delete Project", keep: "Cancel" },
    ];
    for (const size of [
      { width: 1440, height: 900 },
      { width: 390, height: 844 },
    ]) {
      await page.setViewportSize(size);
      for (const { fragment, opener, dialog: title, keep } of openers) {
        for (const close of ["Escape", keep]) {
          await test.step(`${title} at ${size.width}x${size.height}, closed with ${close}`, async () => {
            await openConsole(page, fragment);
            await opener.focus();
            await page.keyboard.press("Enter");
            const dialog = page.getByRole("dialog", { name: title });
            await expect(dialog).toBeVisible();
            if (close === "Escape") await page.keyboard.press("Escape");
            else await dialog.getByRole("button", { name: keep, exact: true }).press("Enter");
            await expect(dialog).toHaveCount(0);
            // Soft, so that a run reports every case of the table.
            await expect.soft(opener).toBeFocused();
          });
        }
      }
    }
  } finally {
    // Workers hold a session between turns; the flows after this one need them.
    await apiCall("POST", `/executions/${created.execution.id}/cancel`, {}).catch(() => undefined);
    await apiCall("DELETE", `/projects/${project.id}`).catch(() => undefined);
  }
});
