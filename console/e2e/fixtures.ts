import { test as base, expect, type Page } from "@playwright/test";
import { mkdirSync, mkdtempSync } from "node:fs";
import path from "node:path";

export const serverUrl = () => process.env.LOOMWRIGHT_URL as string;

// The API of the server at `base()`, read on every call.
export function apiOf(base: () => string) {
  return async <T>(method: string, apiPath: string, body?: unknown): Promise<T> => {
    const response = await fetch(`${base()}/api${apiPath}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${method} ${apiPath}: ${response.status} ${await response.text()}`);
    const type = response.headers.get("content-type") ?? "";
    return (type.includes("json") ? await response.json() : undefined) as T;
  };
}

// The shared server's API.
export const apiCall = apiOf(serverUrl);

export type Api = ReturnType<typeof apiOf>;

export interface Created {
  execution: { id: string };
  session_id: string;
}

// An agent of the claude_sdk driver that runs one of the shell scripts under
// fixtures/ (named by file name), with `config` added to its configuration.
export async function registerAgent(call: Api, script: string, config: Record<string, unknown> = {}) {
  const drivers = await call<{ id: string; platform: string }[]>("GET", "/drivers");
  const driver = drivers.find((d) => d.platform === "claude_sdk");
  if (!driver) throw new Error("no claude_sdk driver");
  const name = `${path.basename(script, ".sh")} ${Date.now()}`;
  const created = await call<{ id: string }>("POST", "/agents", {
    name,
    driver_id: driver.id,
    config: { command: path.join(import.meta.dirname, "fixtures", script), ...config },
  });
  return { id: created.id, name };
}

// An execution of one agent started with `text`; `extra` adds to the request.
export function startExecution(call: Api, agentId: string, text: string, extra: Record<string, unknown>): Promise<Created> {
  return call<Created>("POST", "/executions", { root_agent_id: agentId, agent_ids: [agentId], parts: [{ text }], ...extra });
}

export async function waitForSession(call: Api, sessionId: string, status: string) {
  await expect
    .poll(async () => (await call<{ status: string }>("GET", `/sessions/${sessionId}`)).status, { timeout: 20_000 })
    .toBe(status);
}

// Looks at `probe` until it gives `expected`, moving the page's installed
// clock on before each look: the page's own polling, retries and reconnects
// run at once instead of in their own time.
export async function fastForwardUntil<T>(page: Page, probe: () => Promise<T>, expected: T, timeout = 60_000): Promise<void> {
  await expect
    .poll(
      async () => {
        await page.clock.fastForward(5000);
        return probe();
      },
      { timeout, intervals: [500] },
    )
    .toBe(expected);
}

// A directory the server may register as a project.
export function projectDir(name: string): string {
  const root = path.join(process.env.LOOMWRIGHT_E2E_TMP as string, "projects");
  mkdirSync(root, { recursive: true });
  return mkdtempSync(path.join(root, `${name}-`));
}

export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = path.join(process.env.LOOMWRIGHT_E2E_OUT as string, "screenshots");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

export async function openConsole(page: Page, fragment: string): Promise<void> {
  await page.goto(`${serverUrl()}/#/${fragment}`);
}

export const test = base.extend<{ errors: string[] }>({
  // Any uncaught error in the page fails the test that caused it.
  errors: [
    async ({ page }, use) => {
      const errors: string[] = [];
      page.on("pageerror", (e) => errors.push(e.message));
      await use(errors);
      expect(errors).toEqual([]);
    },
    { auto: true },
  ],
});

export { expect };
