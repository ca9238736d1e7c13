// Shapes of what the execution and session endpoints answer, as far as the
// execution views read them.

export interface ExecutionRecord {
  id: string;
  project_id: string | null;
  parent_execution_id?: string | null;
  context_id?: string;
  status: string;
  title: string | null;
  metadata?: unknown;
  max_depth?: number | null;
  max_width?: number | null;
  created_at: string;
  updated_at: string;
  completed_at?: string | null;
}

export interface SessionRecord {
  id: string;
  execution_id: string;
  parent_session_id: string | null;
  agent_id: string;
  agent_session_id: string | null;
  cwd: string | null;
  worktree_path: string | null;
  base_commit_sha?: string;
  status: string;
  metadata?: unknown;
  created_at: string;
  updated_at: string;
  completed_at?: string | null;
}

// One session as the execution's session discovery lists it: the name a
// session goes by ("lead/tester"), built from the names of its ancestors.
export interface SessionName {
  session_id: string;
  hierarchical_name: string;
}

export interface ExecutionDetail {
  execution: ExecutionRecord;
  sessions: SessionRecord[];
}

export interface Part {
  text?: string;
  data?: Record<string, unknown>;
  raw?: string;
  mediaType?: string;
  filename?: string;
  [key: string]: unknown;
}

export interface MessagePayload {
  role?: string;
  parts?: Part[];
}

export interface StoredEvent {
  id: number;
  execution_id: string;
  session_id: string | null;
  event_type: string;
  payload: unknown;
  msg_seq?: number;
  created_at: string;
}

export interface EphemeralMessage {
  msg_seq: number;
  payload: unknown;
  session_id: string;
}

export const ROLE_USER = "ROLE_USER";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The parts of a message payload; anything malformed reads as no parts.
export function partsOf(payload: unknown): Part[] {
  if (!isObject(payload) || !Array.isArray(payload.parts)) return [];
  return payload.parts.filter(isObject) as Part[];
}

export function roleOf(payload: unknown): string | undefined {
  return isObject(payload) && typeof payload.role === "string" ? payload.role : undefined;
}

export function dataOf(part: Part): Record<string, unknown> | null {
  return isObject(part.data) ? part.data : null;
}

export function dataType(part: Part): string | undefined {
  const data = dataOf(part);
  return data && typeof data.type === "string" ? data.type : undefined;
}

export function textOf(parts: Part[]): string {
  return parts
    .filter((p) => typeof p.text === "string")
    .map((p) => p.text as string)
    .join("");
}

export function asObject(value: unknown): Record<string, unknown> {
  return isObject(value) ? value : {};
}
