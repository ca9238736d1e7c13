import type { ExecutionRecord, SessionRecord } from "./model";

export const STATUS_ORDER = ["input-required", "working", "submitted", "completed", "failed", "canceled"];

export function statusRank(status: string): number {
  const i = STATUS_ORDER.indexOf(status);
  return i === -1 ? STATUS_ORDER.length : i;
}

function time(text: string | null | undefined): number {
  const t = text ? Date.parse(text) : NaN;
  return Number.isNaN(t) ? 0 : t;
}

export function sortExecutions<T extends ExecutionRecord>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => statusRank(a.status) - statusRank(b.status) || time(b.updated_at) - time(a.updated_at));
}

export type Tab = "all" | "active" | "done" | "fail";

export const TAB_STATUSES: Record<Exclude<Tab, "all">, string[]> = {
  active: ["working", "input-required", "submitted"],
  done: ["completed"],
  fail: ["failed", "canceled"],
};

export function filterExecutions<T extends ExecutionRecord>(
  list: readonly T[],
  tab: Tab,
  projectId: string,
  search: string,
): T[] {
  const needle = search.trim().toLowerCase();
  return sortExecutions(
    list.filter(
      (e) =>
        (tab === "all" || TAB_STATUSES[tab].includes(e.status)) &&
        (!projectId || e.project_id === projectId) &&
        (!needle || (e.title ?? "").toLowerCase().includes(needle)),
    ),
  );
}

const LABELS: Record<string, string> = {
  submitted: "Submitted",
  working: "Working",
  "input-required": "Awaiting Input",
  completed: "Completed",
  failed: "Failed",
  canceled: "Canceled",
};

// "Awaiting Input" only while a question is actually open.
export function statusLabel(status: string, hasPending = true): string {
  if (status === "input-required" && !hasPending) return "Turn Complete";
  return LABELS[status] ?? status;
}

export function age(fromIso: string, now: number): string {
  const ms = now - time(fromIso);
  const minutes = Math.floor(ms / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

export type Tile = "running" | "waiting" | "done24" | "failed24";

const DAY = 24 * 3600 * 1000;

export function tileMatches(e: ExecutionRecord, tile: Tile, waitingIds: ReadonlySet<string>, now: number): boolean {
  switch (tile) {
    case "running":
      return e.status === "working";
    case "waiting":
      return e.status === "input-required" && waitingIds.has(e.id);
    case "done24":
      return e.status === "completed" && !!e.completed_at && now - time(e.completed_at) < DAY;
    case "failed24":
      return e.status === "failed" && now - time(e.completed_at ?? e.updated_at) < DAY;
  }
}

export const VERBS: Record<string, string> = {
  working: "is working",
  completed: "completed",
  failed: "failed",
  "input-required": "is awaiting input",
  submitted: "was submitted",
  canceled: "was canceled",
};

// The feed's verb: an execution between turns without an open question is not
// waiting for anyone, so it reads as the Waiting tile counts it.
export function feedVerb(e: ExecutionRecord, waitingIds: ReadonlySet<string>): string {
  if (e.status === "input-required" && !waitingIds.has(e.id)) return "finished its turn";
  return VERBS[e.status] ?? e.status;
}

export const EXECUTIONS_PAGE = 100;

// The server hands out at most one page per request, newest first: read pages
// until a short one so that counts and filters see every execution. An
// execution created between two reads shifts the pages by one, hence the
// check for ids already taken.
export async function readAllExecutions<T extends { id: string }>(
  readPage: (offset: number, limit: number) => Promise<T[]>,
): Promise<T[]> {
  const all: T[] = [];
  const seen = new Set<string>();
  for (let offset = 0; ; offset += EXECUTIONS_PAGE) {
    const page = await readPage(offset, EXECUTIONS_PAGE);
    for (const e of page) {
      if (seen.has(e.id)) continue;
      seen.add(e.id);
      all.push(e);
    }
    if (page.length < EXECUTIONS_PAGE) return all;
  }
}

// The executions an agent took part in, newest session first, from the
// sessions it ran.
export function agentExecutionIds(
  sessions: readonly Pick<SessionRecord, "agent_id" | "execution_id" | "created_at">[],
  agentId: string,
  limit: number,
): string[] {
  const ids: string[] = [];
  for (const s of [...sessions].filter((x) => x.agent_id === agentId).sort((a, b) => time(b.created_at) - time(a.created_at))) {
    if (!ids.includes(s.execution_id)) ids.push(s.execution_id);
    if (ids.length === limit) break;
  }
  return ids;
}

export function feed(
  list: readonly ExecutionRecord[],
  tile: Tile | null,
  waitingIds: ReadonlySet<string>,
  now: number,
): ExecutionRecord[] {
  return [...list]
    .filter((e) => tile === null || tileMatches(e, tile, waitingIds, now))
    .sort((a, b) => time(b.updated_at) - time(a.updated_at))
    .slice(0, 20);
}

// ---- Session tree ----

export interface TreeNode {
  session: SessionRecord;
  active: TreeNode[];
  ended: TreeNode[];
}

const ENDED = ["completed", "failed", "canceled"];

export function buildTree(sessions: readonly SessionRecord[]): TreeNode[] {
  const nodes = new Map<string, TreeNode>();
  for (const s of sessions) nodes.set(s.id, { session: s, active: [], ended: [] });
  const roots: TreeNode[] = [];
  for (const s of sessions) {
    const node = nodes.get(s.id) as TreeNode;
    const parent = s.parent_session_id ? nodes.get(s.parent_session_id) : undefined;
    if (!parent) roots.push(node);
    else if (ENDED.includes(s.status)) parent.ended.push(node);
    else parent.active.push(node);
  }
  return roots;
}

// The name a session goes by in the execution view: the tree's label, used
// wherever the view names a session (the tree, the toolbar, a message one
// session sent another).
export function sessionLabel(
  session: Pick<SessionRecord, "id" | "agent_id">,
  rootId: string | undefined,
  ownName: string | undefined,
  agentName: string | undefined,
): string | undefined {
  if (session.id === rootId) return `Lead (${agentName})`;
  return ownName ? `${ownName} (${agentName})` : agentName;
}

export function endedSummary(ended: readonly TreeNode[]): string {
  return ENDED.map((status) => [status, ended.filter((n) => n.session.status === status).length] as const)
    .filter(([, n]) => n > 0)
    .map(([status, n]) => `${n} ${status}`)
    .join(", ");
}

export function diffSummary(files: number, insertions: number, deletions: number): string {
  return `(${files} ${files === 1 ? "file" : "files"}, +${insertions} -${deletions})`;
}

export function diffErrorText(message: string): string {
  if (message.includes("no worktree or working directory") || message.includes("worktree directory no longer exists"))
    return "No worktree for this session";
  if (message.includes("not a git repository")) return "Not a git repository";
  return "Failed to load diff";
}
