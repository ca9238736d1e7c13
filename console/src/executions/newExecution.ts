import { partsOf, roleOf, ROLE_USER, type StoredEvent } from "./model";

export const TITLE_LIMIT = 60;

// A title from the task: its first line, its first sentence when it has one,
// cut at a word boundary near the limit.
export function deriveTitle(task: string): string {
  const firstLine = (task.split(/\r?\n/)[0] ?? "").trim();
  const sentence = /^[^.!?]*[.!?]/.exec(firstLine);
  const text = sentence ? sentence[0] : firstLine;
  const chars = Array.from(text);
  if (chars.length <= TITLE_LIMIT) return text;
  let cut = chars.slice(0, TITLE_LIMIT).join("");
  const space = cut.lastIndexOf(" ");
  if (space > 0) cut = cut.slice(0, space);
  return `${cut}...`;
}

export interface FormState {
  projectId: string;
  pool: string[];
  rootAgentId: string;
  task: string;
  title: string;
  branch: string;
  cwd: string;
  maxDepth: string;
  maxWidth: string;
}

export function emptyForm(): FormState {
  return { projectId: "", pool: [], rootAgentId: "", task: "", title: "", branch: "", cwd: "", maxDepth: "", maxWidth: "" };
}

// The form as it opens: every enabled agent in the pool, the only one as root,
// and whatever a re-run copies over (its pool only when it has one).
export function initialForm(enabledIds: readonly string[], copied?: Partial<FormState>): FormState {
  const base = emptyForm();
  base.pool = [...enabledIds];
  if (enabledIds.length === 1) base.rootAgentId = enabledIds[0];
  const merged = { ...base, ...copied };
  if (!copied?.pool || copied.pool.length === 0) merged.pool = base.pool;
  return merged;
}

export const NEED_PLACE = "Select a project or specify a working directory.";

// Why "Start" is not possible yet, or null when it is.
export function startBlocker(form: FormState): string | null {
  if (!form.rootAgentId || !form.pool.includes(form.rootAgentId)) return "Choose a root agent.";
  if (!form.task.trim()) return "Describe the task.";
  if (!form.projectId && !form.cwd.trim()) return NEED_PLACE;
  return null;
}

function decimal(text: string): number | undefined {
  const t = text.trim();
  if (!/^[+-]?\d+$/.test(t)) return undefined;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : undefined;
}

export function createBody(form: FormState): Record<string, unknown> {
  const task = form.task.trim();
  const body: Record<string, unknown> = {
    root_agent_id: form.rootAgentId,
    agent_ids: form.pool,
    parts: [{ text: task }],
    title: form.title.trim() || deriveTitle(task),
  };
  if (form.projectId) body.project_id = form.projectId;
  if (form.branch.trim()) body.branch = form.branch.trim();
  if (form.cwd.trim()) body.cwd = form.cwd.trim();
  const depth = decimal(form.maxDepth);
  const width = decimal(form.maxWidth);
  if (depth !== undefined) body.max_depth = depth;
  if (width !== undefined) body.max_width = width;
  return body;
}

// Choosing a project: its pool's enabled agents replace the pool when it has
// any; the branch only makes sense in a git repository.
export function chooseProject(
  form: FormState,
  projectId: string,
  isGit: boolean,
  projectPool: readonly string[],
): FormState {
  const next = { ...form, projectId };
  if (projectPool.length > 0) {
    next.pool = [...projectPool];
    if (projectPool.length === 1) next.rootAgentId = projectPool[0];
    else if (!projectPool.includes(form.rootAgentId)) next.rootAgentId = "";
  }
  if (!isGit) next.branch = "";
  return next;
}

// The task of a re-run: the text of the root session's first user message.
export function firstUserTask(events: readonly StoredEvent[]): string {
  const first = events.find((e) => e.event_type === "message" && roleOf(e.payload) === ROLE_USER);
  if (!first) return "";
  return partsOf(first.payload)
    .filter((p) => typeof p.text === "string")
    .map((p) => p.text as string)
    .join("\n");
}

export function rerunTitle(title: string | null | undefined): string {
  return `Re-run: ${title ?? ""}`;
}
