import { describe, expect, it } from "vitest";
import { EventStreamConnection, type StreamStatus } from "./stream";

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
});
