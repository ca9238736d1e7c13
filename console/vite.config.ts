import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// In development mode the server redirects the browser to this dev server: on
// VITE_DEV_PORT when set, else on the server's port plus 1000 (the server's
// default port is 9456).
function devPort(): number {
  const explicit = Number(process.env.VITE_DEV_PORT);
  if (Number.isInteger(explicit) && explicit > 0 && explicit < 65536) return explicit;
  const serverPort = Number(process.env.LOOMWRIGHT_PORT ?? 9456);
  return ((Number.isInteger(serverPort) ? serverPort : 9456) + 1000) % 65536;
}

export default defineConfig({
  plugins: [react()],
  base: "/",
  // The diagram renderer and math typesetting are big by nature; they are
  // fetched on first use only, so their size does not weigh on the first load.
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 1000 },
  // Browser flows under e2e/ are Playwright's, not Vitest's.
  test: { include: ["src/**/*.test.{ts,tsx}"] },
  server: { host: "127.0.0.1", port: devPort(), strictPort: true },
});
