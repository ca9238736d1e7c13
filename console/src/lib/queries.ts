import { QueryClient, type Query, type QueryKey } from "@tanstack/react-query";
import { ApiError, isUnreachable } from "./api";

export const TERMINAL_STATUSES: readonly string[] = ["completed", "failed", "canceled"];

export function isTerminal(status: string | undefined | null): boolean {
  return status != null && TERMINAL_STATUSES.includes(status);
}

export const keys = {
  executions: (projectId?: string | null) => ["executions", projectId ?? null] as const,
  execution: (id: string) => ["execution", id] as const,
  sessionEvents: (sessionId: string) => ["session-events", sessionId] as const,
  sessionDiff: (sessionId: string, base?: string | null) => ["session-diff", sessionId, base ?? null] as const,
  inputRequired: () => ["sessions", "input-required"] as const,
  allSessions: () => ["sessions", "all"] as const,
  projects: () => ["projects"] as const,
  project: (id: string) => ["project", id] as const,
  projectAgents: (id: string) => ["project-agents", id] as const,
  projectMcpServers: (id: string) => ["project-mcp-servers", id] as const,
  agents: () => ["agents"] as const,
  agent: (id: string) => ["agent", id] as const,
  drivers: () => ["drivers"] as const,
  mcpServers: () => ["mcp-servers"] as const,
  config: () => ["config"] as const,
  wikiPages: (projectId: string, q?: string) => ["wiki-pages", projectId, q ?? ""] as const,
  wikiPagesAll: (projectId: string) => ["wiki-pages", projectId] as const,
  wikiPage: (projectId: string, slug: string) => ["wiki-page", projectId, slug] as const,
  wikiRevisions: (projectId: string, slug: string) => ["wiki-revisions", projectId, slug] as const,
  wikiRevision: (projectId: string, slug: string, rev: number) => ["wiki-revision", projectId, slug, rev] as const,
  wikiRevisionsAll: (projectId: string, slug: string) => ["wiki-revision", projectId, slug] as const,
};

// Refresh rules of the reads that poll by themselves; every other read only
// refreshes when a change invalidates it.
export const refresh = {
  executionsInterval: 5000,
  executionsGcTime: 10000,
  inputRequiredInterval: 5000,
  diffStaleTime: 5000,
  execution(status: string | undefined): number | false {
    return isTerminal(status) ? false : 10000;
  },
  sessionEvents(executionTerminal: boolean, streamLive: boolean): number | false {
    return executionTerminal || streamLive ? false : 3000;
  },
  diff(executionTerminal: boolean): number | false {
    return executionTerminal ? false : 10000;
  },
  // A client error will not change by asking again; anything else gets two more tries.
  diffRetry(failureCount: number, error: unknown): boolean {
    if (error instanceof Error && error.message.startsWith("API 4")) return false;
    return failureCount < 2;
  },
};

// The pause before the reads that found the server away are tried again, by
// how many tries have failed since it last answered.
export function outageDelay(failedTries: number): number {
  return Math.min(1000 * 2 ** failedTries, 5000);
}

interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Every read on screen that failed for want of the server is read again, with
// growing pauses, until the server answers: a page opened or revisited during
// an outage catches up by itself once it is back, whether or not its read
// polls. Reads that are not on screen are read again when they next are.
export function recoverUnreachableReads(client: QueryClient, timers: Timers = globalTimers): () => void {
  const waiting = (query: Query) => query.state.status === "error" && isUnreachable(query.state.error);
  let timer: unknown = null;
  let failedTries = 0;
  const schedule = () => {
    if (timer !== null) return;
    timer = timers.setTimeout(() => {
      timer = null;
      if (client.getQueryCache().findAll({ type: "active", predicate: waiting }).length === 0) return;
      // A failure of these reads schedules the next try, a success ends them.
      failedTries += 1;
      void client.refetchQueries({ type: "active", predicate: waiting }, { cancelRefetch: false, throwOnError: false });
    }, outageDelay(failedTries));
  };
  const unsubscribe = client.getQueryCache().subscribe((event) => {
    if (event.type !== "updated") return;
    if (event.action.type === "success") failedTries = 0;
    else if (event.action.type === "error" && isUnreachable(event.action.error)) schedule();
  });
  return () => {
    unsubscribe();
    if (timer !== null) timers.clearTimeout(timer);
  };
}

export function makeQueryClient(): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: { staleTime: 2000, retry: 1, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
  recoverUnreachableReads(client);
  return client;
}

export function invalidate(client: QueryClient, ...queryKeys: QueryKey[]): Promise<void> {
  return Promise.all(queryKeys.map((queryKey) => client.invalidateQueries({ queryKey }))).then(() => undefined);
}

export function isNotFound(error: unknown): boolean {
  return error instanceof ApiError && error.status === 404;
}
