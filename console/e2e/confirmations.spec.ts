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

test("confirming an action that takes its opener away leaves focus inside the execution view", async ({ page }) => {
  test.setTimeout(180_000);
  const a = await registerAgent(apiCall, "agent.sh");
  const tree = page.getByRole("navigation", { name: "Sessions" });
  const cases = [
    { title: "Complete Execution", opener: page.getByRole("button", { name: "Complete", exact: true }) },
    { title: "Cancel Execution", opener: page.getByRole("button", { name: "Cancel", exact: true }) },
    { title: "Cancel Session", opener: tree.getByRole("button", { name: `Cancel session Lead (${a.name})` }) },
  ];
  // Where the page's focus is, told so that a failure shows it.
  const focusPlace = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      if (!active || active === document.body) return "the body";
      const name = `${active.tagName.toLowerCase()}${active.className ? `.${active.className.split(" ").join(".")}` : ""}`;
      return active.closest("article.execution-view") ? `inside the execution view: ${name}` : `outside the execution view: ${name}`;
    });
  for (const size of [
    { width: 1440, height: 900 },
    { width: 390, height: 844 },
  ]) {
    await page.setViewportSize(size);
    for (const { title, opener } of cases) {
      await test.step(`${title} at ${size.width}x${size.height}`, async () => {
        const created = await startExecution(apiCall, a.id, "hello", { cwd: projectDir("confirmed"), title: `${title} by keyboard` });
        try {
          await waitForSession(apiCall, created.session_id, "input-required");
          await openConsole(page, `execution/${created.execution.id}`);
          await opener.focus();
          await page.keyboard.press("Enter");
          const dialog = page.getByRole("dialog", { name: title });
          await expect(dialog).toBeVisible();
          await dialog.getByRole("button", { name: title, exact: true }).press("Enter");
          await expect(dialog).toHaveCount(0);
          // The control goes once the server has ended what it acted on.
          await expect(opener).toHaveCount(0, { timeout: 20_000 });
          // Focus is moved once the page has seen the opener go. Soft, so
          // that a run reports every case of the table.
          await expect.soft.poll(focusPlace).toMatch(/^inside the execution view/);
        } finally {
          // Workers hold a session between turns; the flows after this one need them.
          await apiCall("POST", `/executions/${created.execution.id}/cancel`, {}).catch(() => undefined);
        }
      });
    }
  }
});
