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
