import { buildPath, call } from "../lib/api";
import type { ExecutionDetail, ExecutionRecord, SessionName, SessionRecord, StoredEvent } from "./model";

const enc = encodeURIComponent;

export interface WorktreeInfo {
  path: string;
  branch: string | null;
  head_sha: string | null;
  exists: boolean;
}

export interface DiffFileSummary {
  path: string;
  status: string;
  insertions: number;
  deletions: number;
}

export interface DiffResult {
  files: DiffFileSummary[];
  summary: { files_changed: number; insertions: number; deletions: number };
  patch?: string;
  truncated?: boolean;
  commits?: { sha: string; message: string; author?: string; date?: string }[];
}

export const execApi = {
  executionsPage: (query: { project_id?: string | null; offset: number; limit: number }) =>
    call<ExecutionRecord[]>(buildPath("/executions", query)),
  execution: (id: string) => call<ExecutionDetail>(`/executions/${enc(id)}`),
  create: (body: Record<string, unknown>) =>
    call<{ execution: ExecutionRecord; session_id: string; warning?: string }>("/executions", { method: "POST", body }),
  cancel: (id: string) => call<unknown>(`/executions/${enc(id)}/cancel`, { method: "POST", body: {} }),
  complete: (id: string) => call<unknown>(`/executions/${enc(id)}/complete`, { method: "POST", body: {} }),
  executionEvents: (id: string) => call<StoredEvent[]>(`/executions/${enc(id)}/events`),
  sessionNames: (id: string) => call<SessionName[]>(`/executions/${enc(id)}/sessions`),
  poolAgents: (id: string) => call<{ agent_id: string; name: string; agent_type: string }[]>(`/executions/${enc(id)}/agents`),

  sessions: (status?: string) => call<SessionRecord[]>(buildPath("/sessions", { status })),
  sessionEvents: (id: string) => call<StoredEvent[]>(`/sessions/${enc(id)}/events`),
  // A diff too large to send answers 413 with its summary: that is a result.
  diff: <T>(id: string, base?: string) =>
    call<T>(buildPath(`/sessions/${enc(id)}/worktree/diff`, { base }), { acceptStatuses: [413] }),
  worktree: (id: string) => call<WorktreeInfo>(`/sessions/${enc(id)}/worktree`),
  send: (id: string, parts: Record<string, unknown>[]) =>
    call<unknown>(`/sessions/${enc(id)}/message`, { method: "POST", body: { parts } }),
  stop: (id: string) => call<unknown>(`/sessions/${enc(id)}/stop`, { method: "POST", body: {} }),
  cancelSession: (id: string) => call<unknown>(`/sessions/${enc(id)}/cancel`, { method: "POST", body: {} }),
  completeSession: (id: string) => call<unknown>(`/sessions/${enc(id)}/complete`, { method: "POST", body: {} }),
  recover: (id: string) => call<unknown>(`/sessions/${enc(id)}/recover`, { method: "POST", body: {} }),
};
