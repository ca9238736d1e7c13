import { describe, expect, it } from "vitest";
import { endsExecution, EventStreamConnection, type StreamStatus } from "./stream";

class FakeSource {
  readyState = 0;
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  closed = false;
  listeners = new Map<string, (ev: MessageEvent) => void>();
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (ev: MessageEvent) => void) {
    this.listeners.set(type, listener);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  fail(closedForGood = false) {
    this.readyState = closedForGood ? 2 : 0;
    this.onerror?.(new Event("error"));
  }
  send(data: string, type?: string) {
    const ev = { data } as MessageEvent;
    if (type) this.listeners.get(type)?.(ev);
    else this.onmessage?.(ev);
  }
}

function harness() {
  const sources: FakeSource[] = [];
  const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const states: [boolean, StreamStatus][] = [];
  const events: unknown[] = [];
  const ephemeral: unknown[] = [];
  const conn = new EventStreamConnection(
    "ex/1",
    {
      onEvent: (d) => events.push(d),
      onEphemeral: (d) => ephemeral.push(d),
      onState: (live, status) => states.push([live, status]),
    },
    {
      createSource: (url) => {
        const s = new FakeSource(url);
        sources.push(s);
        return s;
      },
      timers: {
        setTimeout: (fn, ms) => {
          const t = { fn, ms, cleared: false };
          timers.push(t);
          return t;
        },
        clearTimeout: (h) => {
          (h as { cleared: boolean }).cleared = true;
        },
      },
    },
  );
  const pending = () => timers.filter((t) => !t.cleared);
  const fire = (t: { fn: () => void; cleared: boolean }) => {
    t.cleared = true;
    t.fn();
  };
  return { conn, sources, timers, pending, fire, states, events, ephemeral };
}

describe("event stream connection", () => {
  it("opens the execution's stream and hands parsed messages on, skipping bad ones", () => {
    const h = harness();
    h.conn.start();
    expect(h.sources[0].url).toBe("/api/executions/ex%2F1/events/stream");
    h.sources[0].open();
    h.sources[0].send('{"id":1}');
    h.sources[0].send("not json");
    h.sources[0].send('{"session_id":"s"}', "ephemeral");
    expect(h.events).toEqual([{ id: 1 }]);
    expect(h.ephemeral).toEqual([{ session_id: "s" }]);
    expect(h.states).toEqual([[true, "live"]]);
  });

  it("backs off 2, 4, 8, 16, 30 seconds from the third error and gives up at the eighth", () => {
    const h = harness();
    h.conn.start();
    h.sources[0].open();
    h.sources[0].fail();
    h.sources[0].fail();
    // The browser retries by itself; only the 2 s fallback to polling is pending.
    expect(h.sources).toHaveLength(1);
    expect(h.pending().map((t) => t.ms)).toEqual([2000]);
    const delays: number[] = [];
    for (let errors = 3; errors <= 7; errors += 1) {
      h.sources[h.sources.length - 1].fail();
      const [timer] = h.pending();
      delays.push(timer.ms);
      expect(h.states.at(-1)).toEqual([false, "reconnecting"]);
      h.fire(timer);
    }
    expect(delays).toEqual([2000, 4000, 8000, 16000, 30000]);
    const count = h.sources.length;
    h.sources[count - 1].fail();
    expect(h.states.at(-1)).toEqual([false, "disconnected"]);
    expect(h.pending()).toEqual([]);
    expect(h.sources[count - 1].closed).toBe(true);
    expect(h.sources).toHaveLength(count);
  });

  it("a message resets the error count, so backoff starts over", () => {
    const h = harness();
    h.conn.start();
    h.sources[0].fail();
    h.sources[0].fail();
    h.sources[0].send("{}");
    h.sources[0].fail();
    h.sources[0].fail();
    expect(h.sources).toHaveLength(1);
    expect(h.pending()).toEqual([]);
  });

  it("a stream the server closed for good (nothing more to send) ends without a failure; Retry starts over", () => {
    const h = harness();
    h.conn.start();
    h.sources[0].open();
    h.sources[0].fail(true);
    expect(h.states).toEqual([
      [true, "live"],
      [false, "ended"],
    ]);
    expect(h.pending()).toEqual([]);
    h.conn.retry();
    expect(h.sources).toHaveLength(2);
    h.sources[1].open();
    expect(h.states.at(-1)).toEqual([true, "live"]);
  });

  it("closing stops timers and ignores late callbacks of the old source", () => {
    const h = harness();
    h.conn.start();
    h.sources[0].open();
    const old = h.sources[0];
    const onerror = old.onerror;
    h.conn.close();
    expect(old.closed).toBe(true);
    onerror?.(new Event("error"));
    expect(h.pending()).toEqual([]);
    expect(h.states).toEqual([[true, "live"]]);
  });

  // A recovered execution's history holds its failure: the server replays it
  // and closes, and the browser reopens from the last event it received.
  const failed = JSON.stringify({ id: 7, session_id: null, event_type: "state_change", payload: { from: "working", to: "failed" } });

  it("the server's close after an ending event is not announced: the reopened stream stays Live", () => {
    const h = harness();
    h.conn.start();
    h.sources[0].open();
    h.sources[0].send(failed);
    h.sources[0].fail();
    expect(h.pending()).toEqual([]);
    h.sources[0].open();
    expect(h.states.filter(([, status]) => status !== "live")).toEqual([]);
    expect(h.sources).toHaveLength(1);
    // A later failure of the reopened stream is one like any other.
    h.sources[0].fail();
    expect(h.pending().map((t) => t.ms)).toEqual([2000]);
    h.fire(h.pending()[0]);
    expect(h.states.at(-1)).toEqual([false, "reconnecting"]);
  });

  it("when reopening after an ending event fails, that failure is announced", () => {
    const h = harness();
    h.conn.start();
    h.sources[0].open();
    h.sources[0].send(failed);
    h.sources[0].fail();
    h.sources[0].fail();
    expect(h.pending().map((t) => t.ms)).toEqual([2000]);
    h.fire(h.pending()[0]);
    expect(h.states.at(-1)).toEqual([false, "reconnecting"]);
  });

  it.each<[string, unknown, boolean]>([
    ["the execution's failure", { session_id: null, event_type: "state_change", payload: { to: "failed" } }, true],
    ["its completion, payload as text", { event_type: "state_change", payload: '{"to":"completed"}' }, true],
    ["its cancellation", { session_id: null, event_type: "state_change", payload: { to: "canceled" } }, true],
    ["a session's failure", { session_id: "s", event_type: "state_change", payload: { to: "failed" } }, false],
    ["a recovery", { session_id: null, event_type: "state_change", payload: { from: "failed", to: "submitted" } }, false],
    ["a message", { session_id: null, event_type: "message", payload: { to: "failed" } }, false],
    ["a payload that does not parse", { session_id: null, event_type: "state_change", payload: "{to" }, false],
    ["a status that is a number", { session_id: null, event_type: "state_change", payload: { to: 3 } }, false],
  ])("%s ends the stream: %s", (_, data, ends) => {
    expect(endsExecution(data)).toBe(ends);
  });
});
