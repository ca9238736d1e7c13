import { asObject, dataOf, dataType, partsOf, roleOf, ROLE_USER, type EphemeralMessage, type StoredEvent } from "./model";

// Output of a turn arrives twice: as transient chunks while the agent writes,
// and as the stored message once the turn's message is written. The buffers
// below hold the chunks until the stored message with the same or a later
// sequence number replaces them; the watermark keeps late chunks of a turn
// already stored (or ended) from showing again.

export interface LiveBuffer {
  text: string;
  lastSeq: number;
  startedAt: number;
}

export interface Usage {
  inputTokens?: number;
  outputTokens?: number;
  contextWindow?: number;
  compactions: number;
}

export interface SessionLive {
  watermark: number | null;
  text: LiveBuffer | null;
  thinking: LiveBuffer | null;
  // Thinking durations in milliseconds, by the msg_seq of the stored message that ended them.
  thinkingMs: Record<number, number>;
  usage: Usage;
}

export function emptyLive(): SessionLive {
  return { watermark: null, text: null, thinking: null, thinkingMs: {}, usage: { compactions: 0 } };
}

// Adds a stored event to a list kept in id order without duplicates, in place
// (events mostly arrive in order, so this is usually a push). Returns whether
// the event was new.
export function insertInto(list: StoredEvent[], event: StoredEvent): boolean {
  const n = list.length;
  if (n === 0 || list[n - 1].id < event.id) {
    list.push(event);
    return true;
  }
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].id < event.id) lo = mid + 1;
    else hi = mid;
  }
  if (lo < n && list[lo].id === event.id) return false;
  list.splice(lo, 0, event);
  return true;
}

// The same without touching the given list; the same array when nothing is new.
export function insertEvent(list: readonly StoredEvent[], event: StoredEvent): StoredEvent[] {
  const copy = [...list];
  return insertInto(copy, event) ? copy : (list as StoredEvent[]);
}

function num(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export type StoredEffect = "none" | "state-change";

// Applies a stored event to the session's live state (the event list itself is
// kept by insertEvent). Returns "state-change" when the caller must invalidate
// the execution, the list and the diffs.
export function applyStored(live: SessionLive, event: StoredEvent, now: number): StoredEffect {
  if (event.event_type === "message") {
    const parts = partsOf(event.payload);
    if (typeof event.msg_seq === "number") {
      const seq = event.msg_seq;
      if (live.watermark === null || seq > live.watermark) live.watermark = seq;
      if (live.text && live.text.lastSeq <= seq && parts.some((p) => typeof p.text === "string")) live.text = null;
      if (live.thinking && live.thinking.lastSeq <= seq && parts.some((p) => dataType(p) === "thinking")) {
        live.thinkingMs[seq] = now - live.thinking.startedAt;
        live.thinking = null;
      }
    }
    for (const part of parts) {
      const data = dataOf(part);
      if (!data) continue;
      if (data.type === "usage_update") {
        live.usage.inputTokens = num(data.input_tokens) ?? live.usage.inputTokens;
        live.usage.outputTokens = num(data.output_tokens) ?? live.usage.outputTokens;
      } else if (data.type === "usage_snapshot") {
        const window = num(data.context_window);
        const input = num(data.input_tokens);
        const output = num(data.output_tokens);
        if (window !== undefined) live.usage.contextWindow = window;
        if (input !== undefined) live.usage.inputTokens = input;
        if (output !== undefined) live.usage.outputTokens = output;
      } else if (data.type === "compaction") {
        live.usage.compactions += 1;
      }
    }
    return "none";
  }
  if (event.event_type === "state_change") {
    const payload = event.payload as { to?: unknown } | null;
    if (payload && typeof payload === "object" && payload.to === "working") {
      live.watermark = null;
      live.thinkingMs = {};
    } else {
      live.text = null;
      live.thinking = null;
      live.watermark = Number.MAX_SAFE_INTEGER;
    }
    return "state-change";
  }
  return "none";
}

// Applies a transient chunk; returns whether anything visible changed.
export function applyEphemeral(live: SessionLive, message: EphemeralMessage, now: number): boolean {
  const seq = message.msg_seq;
  if (typeof seq !== "number") return false;
  if (live.watermark !== null && seq <= live.watermark) return false;
  const parts = partsOf(message.payload);
  let changed = false;
  const text = parts
    .filter((p) => typeof p.text === "string")
    .map((p) => p.text as string)
    .join("");
  if (text) {
    if (!live.text) {
      live.text = { text, lastSeq: seq, startedAt: now };
      changed = true;
    } else if (seq > live.text.lastSeq) {
      live.text = { ...live.text, text: live.text.text + text, lastSeq: seq };
      changed = true;
    }
  }
  const thinking = parts
    .map(dataOf)
    .filter((d): d is Record<string, unknown> => d !== null && d.type === "thinking_delta")
    .map((d) => (typeof d.thinking === "string" ? d.thinking : ""))
    .join("");
  if (thinking) {
    if (!live.thinking) {
      live.thinking = { text: thinking, lastSeq: seq, startedAt: now };
      changed = true;
    } else if (seq > live.thinking.lastSeq) {
      live.thinking = { ...live.thinking, text: live.thinking.text + thinking, lastSeq: seq };
      changed = true;
    }
  }
  return changed;
}

// For an ended execution the counters come from the stored events alone.
export function usageFromEvents(events: readonly StoredEvent[]): Usage {
  const live = emptyLive();
  for (const e of events) if (e.event_type === "message") applyStored(live, e, 0);
  return live.usage;
}

// Both lists are in id order; the result is too, without duplicates.
// Whether every event of `some` (ascending ids) is in `all` (ascending ids).
function holdsAll(all: readonly StoredEvent[], some: readonly StoredEvent[]): boolean {
  if (some.length === 0) return true;
  if (some.length > all.length || some[some.length - 1].id > all[all.length - 1].id) return false;
  let i = 0;
  for (const e of some) {
    while (i < all.length && all[i].id < e.id) i++;
    if (i === all.length || all[i].id !== e.id) return false;
  }
  return true;
}

export function mergeEvents(fetched: readonly StoredEvent[] | undefined, streamed: readonly StoredEvent[]): StoredEvent[] {
  const a = fetched ?? [];
  // The stream replays what the read already holds when it opens: the read's
  // own list then serves unchanged (callers only read it), so that the rows
  // built from it are not built again for every replayed event.
  if (holdsAll(a, streamed)) return a as StoredEvent[];
  if (a.length === 0) return [...streamed];
  const out: StoredEvent[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < streamed.length) {
    const x = a[i];
    const y = streamed[j];
    if (y === undefined || (x !== undefined && x.id < y.id)) {
      out.push(x);
      i++;
    } else if (x === undefined || y.id < x.id) {
      out.push(y);
      j++;
    } else {
      out.push(x);
      i++;
      j++;
    }
  }
  return out;
}

// After an answer the session is "working" at once, long before the agent
// does anything: only what the agent itself produces after event `since` (its
// output, a record of its own, or the end of its turn) shows that it resumed.
// The operator's message and the move to "working" it causes do not.
export function resumedSince(events: readonly StoredEvent[], since: number, live: SessionLive | undefined): boolean {
  if (live?.text || live?.thinking) return true;
  for (let i = events.length - 1; i >= 0 && events[i].id > since; i--) {
    const event = events[i];
    if (event.event_type === "state_change") {
      if (asObject(event.payload).to !== "working") return true;
    } else if (event.event_type === "platform") return true;
    else if (event.event_type === "message" && roleOf(event.payload) !== ROLE_USER) return true;
  }
  return false;
}
