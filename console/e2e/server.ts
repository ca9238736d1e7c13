import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

async function waitForHealth(url: string, exited: () => string | null): Promise<void> {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const failure = exited();
    if (failure) throw new Error(`loomwright ended before serving: ${failure}`);
    try {
      const response = await fetch(`${url}/api/health`);
      if (response.ok) return;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) throw new Error(`loomwright did not answer at ${url} within 30 s`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export interface RunningServer {
  url: string;
  port: number;
  // Stops the server (SIGTERM) and waits until it has exited.
  stop: () => Promise<void>;
}

// Starts the real server with its workers on the SQLite file and wiki index
// under `dir`; a later start on the same directory and port finds the same state.
export async function startServer(dir: string, port?: number): Promise<RunningServer> {
  const bin = process.env.LOOMWRIGHT_BIN as string;
  if (!existsSync(bin)) throw new Error(`server binary not found: ${bin} (build the loomwright target first)`);
  const chosen = port ?? (await freePort());
  const child = spawn(
    bin,
    [
      "--port",
      String(chosen),
      "--db-url",
      `sqlite://${path.join(dir, "e2e.db")}?mode=rwc`,
      "--wiki-index-dir",
      path.join(dir, "wiki-index"),
      // Workers run the execution views' shell-script agents.
      "--workers",
      "2",
      "--worker-poll-interval",
      "200ms",
    ],
    { cwd: dir, env: { ...process.env, LOOMWRIGHT_LOG: "warn" }, stdio: ["ignore", "inherit", "inherit"] },
  );
  let exit: string | null = null;
  child.on("exit", (code, signal) => {
    exit = `status ${code ?? signal}`;
  });
  child.on("error", (e) => {
    exit = e.message;
  });
  const url = `http://127.0.0.1:${chosen}`;
  await waitForHealth(url, () => exit);
  return {
    url,
    port: chosen,
    stop: async () => {
      if (exit !== null) return;
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await ended;
    },
  };
}

export interface OwnServer {
  url: string;
  // The throw-away directory of its files, where a flow may make its own.
  dir: string;
  stop: () => Promise<void>;
  // Starts it again after a stop, on the same directory and port.
  start: () => Promise<void>;
}

// Runs `flow` against a server of its own on a throw-away directory, for a
// flow that stops the server; afterwards it is stopped and its files removed.
export async function withOwnServer(name: string, flow: (server: OwnServer) => Promise<void>): Promise<void> {
  const dir = mkdtempSync(path.join(tmpdir(), `loomwright-e2e-${name}-`));
  let running: RunningServer | null = null;
  try {
    running = await startServer(dir);
    const { url, port } = running;
    await flow({
      url,
      dir,
      stop: () => (running as RunningServer).stop(),
      start: async () => {
        running = await startServer(dir, port);
      },
    });
  } finally {
    await running?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// Starts the server every flow shares, on a throw-away directory; the
// returned function stops it and removes its files.
export default async function globalSetup(): Promise<() => Promise<void>> {
  const dir = mkdtempSync(path.join(tmpdir(), "loomwright-e2e-"));
  const server = await startServer(dir);
  process.env.LOOMWRIGHT_URL = server.url;
  process.env.LOOMWRIGHT_E2E_TMP = dir;
  return async () => {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  };
}
