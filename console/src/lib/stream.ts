// The execution event stream: EventSource with its own backoff once the
// browser's reconnection keeps failing, and polling whenever it is not live.

export const STREAM_GIVE_UP_ERRORS = 8;
export const STREAM_MANUAL_BACKOFF_FROM = 3;
export const STREAM_FALLBACK_DELAY_MS = 2000;
export const STREAM_MAX_DELAY_MS = 30000;

export type StreamDecision =
  | { kind: "browser-retry" }
  | { kind: "reconnect"; delayMs: number }
  | { kind: "give-up" };

// What to do after `errors` consecutive errors of a stream the browser still retries.
export function streamDecision(errors: number): StreamDecision {
  if (errors >= STREAM_GIVE_UP_ERRORS) return { kind: "give-up" };
  if (errors >= STREAM_MANUAL_BACKOFF_FROM) {
    return { kind: "reconnect", delayMs: Math.min(2 ** (errors - 2) * 1000, STREAM_MAX_DELAY_MS) };
  }
  return { kind: "browser-retry" };
}

// "ended": the server closed the stream for good, as it does (204) once an
// ended execution has nothing more to send; the view reads the execution again
// rather than call that a failure.
export type StreamStatus = "live" | "reconnecting" | "disconnected" | "ended";

export interface StreamHandlers {
  onEvent(data: unknown): void;
  onEphemeral(data: unknown): void;
  // live: whether the stream is live (polling stops); status: the indicator.
  onState(live: boolean, status: StreamStatus): void;
}

interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

interface SourceLike {
  readonly readyState: number;
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

const CLOSED = 2;

export interface StreamDeps {
  createSource?: (url: string) => SourceLike;
  timers?: Timers;
  document?: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;
}

const ENDED_STATUSES = ["completed", "failed", "canceled"];

// The server closes the stream after sending the execution's own change to an
// ended status, a replayed one included: a recovered execution's history
// still holds the failure it came back from.
export function endsExecution(data: unknown): boolean {
  if (typeof data !== "object" || data === null) return false;
  const e = data as { session_id?: unknown; event_type?: unknown; payload?: unknown };
  if (e.session_id !== null && e.session_id !== undefined) return false;
  if (e.event_type !== "state_change") return false;
  let payload = e.payload;
  if (typeof payload === "string") {
    try {
      payload = JSON.parse(payload);
    } catch {
      return false;
    }
  }
  const to = typeof payload === "object" && payload !== null ? (payload as { to?: unknown }).to : undefined;
  return typeof to === "string" && ENDED_STATUSES.includes(to);
}

export function streamUrl(executionId: string): string {
  return `/api/executions/${encodeURIComponent(executionId)}/events/stream`;
}

export class EventStreamConnection {
  private source: SourceLike | null = null;
  private errors = 0;
  private live = false;
  // This source delivered an event after which the server closes the stream.
  private endingDelivered = false;
  private fallbackTimer: unknown = null;
  private reconnectTimer: unknown = null;
  private stopped = false;
  private readonly createSource: (url: string) => SourceLike;
  private readonly timers: Timers;
  private readonly doc: StreamDeps["document"];
  private readonly onVisibility = () => {
    if (this.reconnectTimer !== null && this.doc?.visibilityState === "visible") {
      this.clearReconnect();
      this.open();
    }
  };

  constructor(
    private readonly executionId: string,
    private readonly handlers: StreamHandlers,
    deps: StreamDeps = {},
  ) {
    this.createSource = deps.createSource ?? ((url) => new EventSource(url));
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
    };
    this.doc = deps.document ?? (typeof document === "undefined" ? undefined : document);
    this.doc?.addEventListener("visibilitychange", this.onVisibility);
  }

  start(): void {
    this.open();
  }

  // The "Retry" button: everything from scratch.
  retry(): void {
    this.closeSource();
    this.clearFallback();
    this.clearReconnect();
    this.errors = 0;
    this.live = false;
    this.stopped = false;
    this.open();
  }

  close(): void {
    this.stopped = true;
    this.closeSource();
    this.clearFallback();
    this.clearReconnect();
    this.doc?.removeEventListener("visibilitychange", this.onVisibility);
  }

  private open(): void {
    if (this.stopped) return;
    const source = this.createSource(streamUrl(this.executionId));
    this.source = source;
    this.endingDelivered = false;
    source.onopen = () => {
      this.live = true;
      this.errors = 0;
      this.clearFallback();
      this.handlers.onState(true, "live");
    };
    source.onmessage = (ev) => this.deliver(ev, false);
    source.addEventListener("ephemeral", (ev) => this.deliver(ev, true));
    source.onerror = () => this.onError(source);
  }

  private deliver(ev: MessageEvent, ephemeral: boolean): void {
    this.errors = 0;
    let data: unknown;
    try {
      data = JSON.parse(String(ev.data));
    } catch {
      return;
    }
    if (ephemeral) this.handlers.onEphemeral(data);
    else {
      if (endsExecution(data)) this.endingDelivered = true;
      this.handlers.onEvent(data);
    }
  }

  private onError(source: SourceLike): void {
    if (source !== this.source || this.stopped) return;
    if (source.readyState === CLOSED) {
      this.giveUp("ended");
      return;
    }
    // The close that follows an ending event is the server's, not a failure:
    // the browser reopens the stream after the last event it received, and
    // either the view learns from that event that the execution ended (and
    // closes the stream) or the execution runs again and the reopened stream
    // goes on. Only when that reopening fails is anything announced.
    if (this.live && this.endingDelivered) {
      this.endingDelivered = false;
      return;
    }
    if (this.live) {
      this.live = false;
      this.clearFallback();
      this.fallbackTimer = this.timers.setTimeout(() => {
        this.fallbackTimer = null;
        if (!this.live) this.handlers.onState(false, "reconnecting");
      }, STREAM_FALLBACK_DELAY_MS);
    }
    this.errors += 1;
    const decision = streamDecision(this.errors);
    if (decision.kind === "give-up") {
      this.giveUp();
    } else if (decision.kind === "reconnect") {
      this.closeSource();
      this.clearFallback();
      this.handlers.onState(false, "reconnecting");
      this.clearReconnect();
      this.reconnectTimer = this.timers.setTimeout(() => {
        this.reconnectTimer = null;
        this.open();
      }, decision.delayMs);
    }
  }

  private giveUp(status: StreamStatus = "disconnected"): void {
    this.closeSource();
    this.clearFallback();
    this.clearReconnect();
    this.live = false;
    this.stopped = true;
    this.handlers.onState(false, status);
  }

  private closeSource(): void {
    if (this.source) {
      this.source.onopen = null;
      this.source.onmessage = null;
      this.source.onerror = null;
      this.source.close();
      this.source = null;
    }
  }

  private clearFallback(): void {
    if (this.fallbackTimer !== null) this.timers.clearTimeout(this.fallbackTimer);
    this.fallbackTimer = null;
  }

  private clearReconnect(): void {
    if (this.reconnectTimer !== null) this.timers.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }
}
