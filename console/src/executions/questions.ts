import { dataOf, partsOf, roleOf, ROLE_USER, dataType, type StoredEvent } from "./model";

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface Question {
  question: string;
  context?: string;
  options: QuestionOption[];
  batchIndex: number;
}

export interface PendingBatch {
  batchId: string;
  questions: Question[];
}

// Escalations are stored as "platform" events on the asking session; message
// events are read too so that a question carried in a message is not missed.
function carriesParts(event: StoredEvent): boolean {
  return event.event_type === "platform" || event.event_type === "message";
}

function readOptions(value: unknown): QuestionOption[] {
  if (!Array.isArray(value)) return [];
  const out: QuestionOption[] = [];
  for (const option of value) {
    if (typeof option === "string") out.push({ label: option });
    else if (option && typeof option === "object" && typeof (option as { label?: unknown }).label === "string") {
      const o = option as { label: string; description?: unknown };
      out.push({ label: o.label, description: typeof o.description === "string" ? o.description : undefined });
    }
  }
  return out;
}

// The unanswered blocking questions of a session, from its events in id order.
export function pendingQuestions(events: readonly StoredEvent[]): PendingBatch | null {
  const batches = new Map<string, { newest: number; items: { index: number; data: Record<string, unknown> }[] }>();
  for (const event of events) {
    if (!carriesParts(event)) continue;
    for (const part of partsOf(event.payload)) {
      const data = dataOf(part);
      if (!data || data.type !== "escalate" || data.importance !== "blocking") continue;
      const batchId = typeof data.batch_id === "string" ? data.batch_id : "";
      let batch = batches.get(batchId);
      if (!batch) {
        batch = { newest: event.id, items: [] };
        batches.set(batchId, batch);
      }
      batch.newest = Math.max(batch.newest, event.id);
      batch.items.push({ index: typeof data.batch_index === "number" ? data.batch_index : 0, data });
    }
  }
  let chosenId: string | null = null;
  let newest = -Infinity;
  for (const [id, batch] of batches) {
    if (batch.newest > newest) {
      newest = batch.newest;
      chosenId = id;
    }
  }
  if (chosenId === null) return null;
  const answered = events.some(
    (e) =>
      e.id > newest &&
      e.event_type === "message" &&
      roleOf(e.payload) === ROLE_USER &&
      !partsOf(e.payload).some((p) => dataType(p) === "sender"),
  );
  if (answered) return null;
  const items = [...(batches.get(chosenId)?.items ?? [])].sort((a, b) => a.index - b.index);
  return {
    batchId: chosenId,
    questions: items.map(({ index, data }) => ({
      question: typeof data.question === "string" ? data.question : "",
      context: typeof data.context === "string" ? data.context : undefined,
      options: readOptions(data.options),
      batchIndex: index,
    })),
  };
}

export const DECIDE_FOR_ME = "Decide for me — I trust your judgment on this.";

export type Answer =
  | { kind: "option"; label: string }
  | { kind: "other"; text: string }
  | { kind: "decide" }
  | { kind: "none" };

export function answerText(answer: Answer): string {
  switch (answer.kind) {
    case "option":
      return answer.label;
    case "other":
      return answer.text;
    case "decide":
      return DECIDE_FOR_ME;
    default:
      return "";
  }
}

// The reply to a batch, or null while some question has no non-blank answer.
export function composeAnswer(questions: readonly Question[], answers: readonly Answer[]): string | null {
  const texts = questions.map((_, i) => answerText(answers[i] ?? { kind: "none" }));
  if (texts.length === 0 || texts.some((t) => t.trim() === "")) return null;
  if (questions.length === 1) return texts[0];
  return questions.map((q, i) => `${q.question}: ${texts[i]}`).join("\n");
}

export function batchKey(sessionId: string, batchId: string): string {
  return `${sessionId}:${batchId}`;
}

export const NOTIFIED_KEEP = 100;

// Remembers a notified key; the oldest are forgotten beyond the limit.
export function rememberNotified(keys: readonly string[], key: string): string[] {
  if (keys.includes(key)) return [...keys];
  const next = [...keys, key];
  return next.length > NOTIFIED_KEEP ? next.slice(next.length - NOTIFIED_KEEP) : next;
}

export function notificationText(title: string | null | undefined, question: string | undefined): {
  title: string;
  body: string;
} {
  return {
    title: "Loomwright: Question pending",
    body: `${title || "Execution"}: ${question || "New question"}`,
  };
}

// The batches to announce: new since the previous refresh and never announced
// before (the remembered keys survive reloads).
export function batchesToNotify<T extends { key: string }>(
  current: readonly T[],
  previous: ReadonlySet<string>,
  notified: readonly string[],
): T[] {
  return current.filter((d) => !previous.has(d.key) && !notified.includes(d.key));
}

// The rail's count stays two characters wide however many questions wait.
export function decisionsBadgeText(count: number): string {
  return count > 9 ? "9+" : String(count);
}
