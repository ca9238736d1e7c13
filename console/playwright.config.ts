import { defineConfig } from "@playwright/test";
import path from "node:path";

// Browser tests drive the real server binary with the system's Chromium; all
// output (screenshots, traces) goes under the build folder, never into git.
const buildDir = path.resolve(process.env.LOOMWRIGHT_BUILD_DIR ?? path.join(import.meta.dirname, "..", "build"));
const outDir = path.resolve(process.env.LOOMWRIGHT_E2E_OUT ?? path.join(buildDir, "console-e2e"));
process.env.LOOMWRIGHT_E2E_OUT = outDir;
process.env.LOOMWRIGHT_BIN = path.resolve(process.env.LOOMWRIGHT_BIN ?? path.join(buildDir, "scheduler", "loomwright"));

export default defineConfig({
  testDir: "e2e",
  outputDir: path.join(outDir, "results"),
  globalSetup: "./e2e/server.ts",
  // A hang guard for a whole flow, not a figure: each wait inside a flow has
  // its own limit, and a flow of many steps on a busy or small machine takes
  // longer than Playwright's default of 30 s without anything being wrong.
  timeout: 90_000,
  workers: 1,
  fullyParallel: false,
  retries: 0,
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    viewport: { width: 1280, height: 800 },
    trace: "retain-on-failure",
    screenshot: "only-on-failure",
    launchOptions: {
      executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-dev-shm-usage"],
    },
  },
});
