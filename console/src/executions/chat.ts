import { asObject, dataOf, partsOf, roleOf, ROLE_USER, type Part, type StoredEvent } from "./model";
import type { SessionLive } from "./live";

// ---- Tool output of the different agent platforms, in one shape ----

export type Normalized =
  | { kind: "call"; id: string; title: string; status: string; input?: unknown; toolKind?: string; content?: unknown }
  | { kind: "update"; id: string; title?: string; status?: string; content?: unknown }
  | { kind: "result"; toolUseId: string; content: unknown; isError: boolean }
  | { kind: "thinking"; text: string }
  | { kind: "other" };

function str(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function acpStatus(value: unknown): string | undefined {
  const s = str(value);
  return s === "in_progress" ? "running" : s;
}

// Unknown agents are read as ACP, the protocol most agents speak.
export function normalizeData(platform: string | undefined, data: Record<string, unknown>): Normalized {
  const type = data.type;
  const p = platform ?? "acp";
  if (p === "claude_sdk" || p === "copilot_sdk") {
    if (type === "tool_use")
      return { kind: "call", id: str(data.id) ?? "", title: str(data.name) ?? "", status: "running", input: data.input };
    if (type === "tool_result")
      return {
        kind: "result",
        toolUseId: str(data.tool_use_id) ?? "",
        content: data.content,
        isError: data.is_error === true,
      };
    if (type === "thinking" || type === "thinking_delta") return { kind: "thinking", text: str(data.thinking) ?? "" };
    return { kind: "other" };
  }
  if (p === "acp") {
    if (type === "tool_call")
      return {
        kind: "call",
        id: str(data.toolCallId) ?? "",
        title: str(data.title) ?? "",
        status: acpStatus(data.status) ?? "running",
        toolKind: str(data.kind),
        content: data.content,
      };
    if (type === "tool_call_update")
      return {
        kind: "update",
        id: str(data.toolCallId) ?? "",
        title: str(data.title),
        status: acpStatus(data.status),
        content: data.content,
      };
    if (type === "agent_thought_chunk") return { kind: "thinking", text: str(data.text) ?? "" };
  }
  return { kind: "other" };
}

// ---- Chat rows ----

export interface TodoItem {
  content: string;
  status: "pending" | "in_progress" | "completed";
}

export interface ToolRow {
  kind: "tool";
  key: string;
  id: string;
  title: string;
  status: string;
  toolKind?: string;
  input?: unknown;
  content?: unknown;
  result?: { content: unknown; isError: boolean };
}

export type ChatRow =
  | { kind: "status"; key: string; from: string; to: string }
  | { kind: "error"; key: string; text: string; stderr?: string }
  | { kind: "agent"; key: string; text: string; sessionId: string | null; streaming?: boolean }
  | { kind: "user"; key: string; text: string }
  // A message from another session: `from` is the name it signed with,
  // `fromSession` its session id when it gave one.
  | { kind: "lateral"; key: string; from: string; fromSession?: string; text: string }
  | { kind: "image"; key: string; src: string; lateral: boolean; from?: string; fromSession?: string; filename?: string }
  | { kind: "file"; key: string; filename: string }
  | { kind: "compaction"; key: string }
  | { kind: "info"; key: string; question: string }
  | { kind: "warning"; key: string; question: string; more: number }
  | { kind: "delegate"; key: string; agent: string; child?: string }
  | { kind: "child"; key: string; agent: string; message: string }
  | ToolRow
  | { kind: "todo"; key: string; todos: TodoItem[] }
  | { kind: "thinking"; key: string; text: string; seq?: number; ms?: number; streaming?: boolean }
  | { kind: "plan"; key: string; steps: number }
  | { kind: "mode"; key: string }
  | { kind: "commands"; key: string }
  | { kind: "raw"; key: string; data: unknown }
  | { kind: "tool-stream"; key: string; tools: ToolRow[]; live: boolean };

export interface ChatContext {
  // The platform of an agent by its id (undefined when unknown).
  platformOf: (agentId: string | undefined) => string | undefined;
  // The display name of an agent by its id, and of a session's agent.
  sessionAgentName: (sessionId: string | undefined) => string | undefined;
  agentIdOfSession: (sessionId: string | null) => string | undefined;
}

const TODO_STATUSES = ["pending", "in_progress", "completed"];

function readTodos(value: unknown): TodoItem[] | null {
  if (!Array.isArray(value)) return null;
  return value.map((t) => {
    const o = asObject(t);
    const status = TODO_STATUSES.includes(o.status as string) ? (o.status as TodoItem["status"]) : "pending";
    return { content: str(o.content) ?? str(o.activeForm) ?? "", status };
  });
}

function moreQuestions(n: number): string {
  return `(+${n} more ${n === 1 ? "question" : "questions"})`;
}
export { moreQuestions };

const IMAGE = /^image\//;

export function buildChatRows(events: readonly StoredEvent[], ctx: ChatContext): ChatRow[] {
  const rows: ChatRow[] = [];
  const tools = new Map<string, ToolRow>();
  const last = () => rows[rows.length - 1];

  for (const event of events) {
    const k = `e${event.id}`;
    if (event.event_type === "state_change") {
      const p = asObject(event.payload);
      const to = str(p.to) ?? "";
      const from = str(p.from);
      if (to === "failed") {
        const text = str(p.error) ?? (from ? `Execution failed (was ${from})` : "Execution failed");
        rows.push({ kind: "error", key: `${k}-err`, text, stderr: str(p.stderr) });
      }
      rows.push({ kind: "status", key: k, from: from ?? "started", to });
      continue;
    }
    if (event.event_type !== "message" && event.event_type !== "platform") continue;
    const parts = partsOf(event.payload);
    const role = roleOf(event.payload);
    const senderPart = parts.map(dataOf).find((d) => d?.type === "sender");
    const sender = senderPart ? (str(senderPart.name) ?? "unknown") : null;
    const senderSession = senderPart ? str(senderPart.session_id) || undefined : undefined;
    const platform = ctx.platformOf(ctx.agentIdOfSession(event.session_id));

    let textOfThisEvent = false;
    parts.forEach((part: Part, i) => {
      const key = `${k}-${i}`;
      if (typeof part.text === "string") {
        if (sender !== null) rows.push({ kind: "lateral", key, from: sender, fromSession: senderSession, text: part.text });
        else if (role === ROLE_USER) rows.push({ kind: "user", key, text: part.text });
        else {
          const prev = last();
          if (prev && prev.kind === "agent" && prev.sessionId === event.session_id) {
            // Parts of one message run on; separate messages are separate paragraphs.
            prev.text += textOfThisEvent ? part.text : `\n\n${part.text}`;
          } else rows.push({ kind: "agent", key, text: part.text, sessionId: event.session_id });
          textOfThisEvent = true;
        }
        return;
      }
      if (typeof part.raw === "string" || typeof part.filename === "string") {
        const media = str(part.mediaType) ?? "";
        if (typeof part.raw === "string" && IMAGE.test(media)) {
          rows.push({
            kind: "image",
            key,
            src: `data:${media};base64,${part.raw}`,
            lateral: sender !== null,
            from: sender ?? undefined,
            fromSession: senderSession,
            filename: str(part.filename),
          });
        } else rows.push({ kind: "file", key, filename: str(part.filename) ?? "" });
        return;
      }
      const data = dataOf(part);
      if (!data) return;
      switch (data.type) {
        case "sender":
        case "usage_update":
        case "usage_snapshot":
          return;
        case "compaction":
          rows.push({ kind: "compaction", key });
          return;
        case "escalate": {
          if ((data.batch_index ?? 0) !== 0) return;
          const question = str(data.question) ?? "";
          if (data.importance === "fyi") rows.push({ kind: "info", key, question });
          else {
            const size = typeof data.batch_size === "number" ? data.batch_size : 1;
            rows.push({ kind: "warning", key, question, more: Math.max(0, size - 1) });
          }
          return;
        }
        case "delegate":
          rows.push({ kind: "delegate", key, agent: str(data.agent) ?? "", child: str(data.child_session_id) });
          return;
        case "turn_complete":
          rows.push({
            kind: "child",
            key,
            agent: ctx.sessionAgentName(str(data.child_session_id)) ?? "Child",
            message: str(data.message) ?? "",
          });
          return;
        case "plan":
          rows.push({ kind: "plan", key, steps: Array.isArray(data.entries) ? data.entries.length : 0 });
          return;
        case "current_mode_update":
          rows.push({ kind: "mode", key });
          return;
        case "available_commands_update":
          rows.push({ kind: "commands", key });
          return;
      }
      const n = normalizeData(platform, data);
      if (n.kind === "call") {
        const existing = tools.get(n.id);
        if (existing && n.id) {
          existing.title = n.title || existing.title;
          existing.status = n.status;
          if (n.input !== undefined) existing.input = n.input;
          if (n.content !== undefined) existing.content = n.content;
          return;
        }
        const todos = n.title === "TodoWrite" ? readTodos(asObject(n.input).todos) : null;
        if (todos) {
          rows.push({ kind: "todo", key, todos });
          return;
        }
        const row: ToolRow = { kind: "tool", key, id: n.id, title: n.title, status: n.status, toolKind: n.toolKind, input: n.input, content: n.content };
        if (n.id) tools.set(n.id, row);
        rows.push(row);
      } else if (n.kind === "update") {
        const existing = tools.get(n.id);
        if (existing) {
          if (n.title) existing.title = n.title;
          if (n.status) existing.status = n.status;
          if (n.content !== undefined) existing.content = n.content;
        } else {
          const row: ToolRow = { kind: "tool", key, id: n.id, title: n.title ?? "", status: n.status ?? "running", content: n.content };
          if (n.id) tools.set(n.id, row);
          rows.push(row);
        }
      } else if (n.kind === "result") {
        const existing = tools.get(n.toolUseId);
        if (existing) existing.result = { content: n.content, isError: n.isError };
        else
          rows.push({
            kind: "tool",
            key,
            id: n.toolUseId,
            title: n.isError ? "Error" : "Result",
            status: n.isError ? "failed" : "completed",
            result: { content: n.content, isError: n.isError },
          });
      } else if (n.kind === "thinking") {
        const prev = last();
        if (prev && prev.kind === "thinking") {
          prev.text += n.text;
          prev.seq = event.msg_seq ?? prev.seq;
        } else rows.push({ kind: "thinking", key, text: n.text, seq: event.msg_seq });
      } else rows.push({ kind: "raw", key, data });
    });
  }
  return foldToolStreams(rows);
}

export function toolFinished(t: ToolRow): boolean {
  return t.result !== undefined || t.status === "completed" || t.status === "failed";
}

// Three or more tool entries in a row read better as one stream.
export function foldToolStreams(rows: ChatRow[]): ChatRow[] {
  const out: ChatRow[] = [];
  let i = 0;
  while (i < rows.length) {
    if (rows[i].kind !== "tool") {
      out.push(rows[i]);
      i++;
      continue;
    }
    let j = i;
    while (j < rows.length && rows[j].kind === "tool") j++;
    if (j - i >= 3) {
      const tools = rows.slice(i, j) as ToolRow[];
      const live = j === rows.length && tools.some((t) => !toolFinished(t));
      out.push({ kind: "tool-stream", key: `${tools[0].key}-stream`, tools, live });
    } else out.push(...rows.slice(i, j));
    i = j;
  }
  return out;
}

// The newest todo list, shown in its own panel too.
export function latestTodos(rows: readonly ChatRow[]): TodoItem[] | null {
  for (let i = rows.length - 1; i >= 0; i--) {
    const row = rows[i];
    if (row.kind === "todo") return row.todos;
  }
  return null;
}

// Transient output follows the stored rows; a working session without live
// text shows its last agent row as still being written.
export function withLiveRows(rows: ChatRow[], live: SessionLive | undefined, sessionStatus: string): ChatRow[] {
  const durations = live?.thinkingMs ?? {};
  // Nothing live: the stored rows serve as they are, the same list as before.
  if (!live?.thinking && !live?.text && sessionStatus !== "working" && Object.keys(durations).length === 0) return rows;
  const out = rows.map((row) =>
    row.kind === "thinking" && row.seq !== undefined && durations[row.seq] !== undefined
      ? { ...row, ms: durations[row.seq] }
      : row,
  );
  if (live?.thinking) out.push({ kind: "thinking", key: "live-thinking", text: live.thinking.text, streaming: true });
  if (live?.text) out.push({ kind: "agent", key: "live-text", text: live.text.text, sessionId: null, streaming: true });
  else if (sessionStatus === "working") {
    for (let i = out.length - 1; i >= 0; i--) {
      const row = out[i];
      if (row.kind === "agent") {
        out[i] = { ...row, streaming: true };
        break;
      }
    }
  }
  return out;
}

export type ChatFilter = "all" | "messages" | "tools" | "errors" | "status";

const FILTER_KINDS: Record<Exclude<ChatFilter, "all">, ChatRow["kind"][]> = {
  messages: ["agent", "user", "lateral", "thinking", "child", "compaction", "image"],
  tools: ["tool", "tool-stream", "todo"],
  errors: ["error"],
  status: ["status", "warning", "info", "compaction"],
};

export function filterRows(rows: readonly ChatRow[], filter: ChatFilter): ChatRow[] {
  if (filter === "all") return rows as ChatRow[];
  const kinds = FILTER_KINDS[filter];
  return rows.filter((r) => kinds.includes(r.kind));
}

// Which filter a stored event belongs to in the log view.
export function eventMatches(event: StoredEvent, filter: ChatFilter): boolean {
  if (filter === "all") return true;
  const parts = partsOf(event.payload);
  const types = parts.map((p) => dataOf(p)?.type);
  switch (filter) {
    case "messages":
      return event.event_type === "message" && parts.some((p) => typeof p.text === "string");
    case "tools":
      return types.some((t) => typeof t === "string" && /tool/.test(t));
    case "errors":
      return (
        (event.event_type === "state_change" && asObject(event.payload).to === "failed") ||
        event.event_type === "error"
      );
    case "status":
      return event.event_type === "state_change" || types.includes("escalate");
  }
}
