import { QueryClient, type QueryKey } from "@tanstack/react-query";
import { ApiError } from "./api";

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

export function makeQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 2000, retry: 1, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
}

export function invalidate(client: QueryClient, ...queryKeys: QueryKey[]): Promise<void> {
  return Promise.all(queryKeys.map((queryKey) => client.invalidateQueries({ queryKey }))).then(() => undefined);
}

export function isNotFound(error: unknown): boolean {
  return error instanceof ApiError && error.status === 404;
}
