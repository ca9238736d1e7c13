import { describe, expect, it } from "vitest";
import { applyEphemeral, applyStored, emptyLive, insertEvent, mergeEvents, resumedSince, usageFromEvents } from "./live";
import type { StoredEvent } from "./model";

function message(id: number, seq: number, parts: unknown[], role = "ROLE_AGENT"): StoredEvent {
  return { id, execution_id: "x", session_id: "s", event_type: "message", payload: { role, parts }, msg_seq: seq, created_at: "" };
}
function stateChange(id: number, to: string, from = "working"): StoredEvent {
  return { id, execution_id: "x", session_id: "s", event_type: "state_change", payload: { from, to }, created_at: "" };
}
const chunk = (seq: number, text: string) => ({ msg_seq: seq, session_id: "s", payload: { parts: [{ text }] } });
const thought = (seq: number, thinking: string) => ({
  msg_seq: seq,
  session_id: "s",
  payload: { parts: [{ data: { type: "thinking_delta", thinking } }] },
});

describe("stored event list", () => {
  it.each<[string, number[], number[]]>([
    ["in order", [1, 2, 3], [1, 2, 3]],
    ["duplicates dropped", [1, 2, 2, 1, 3], [1, 2, 3]],
    ["out-of-order ids placed by id", [5, 2, 9, 3], [2, 3, 5, 9]],
    ["replay after a reconnect adds nothing", [1, 2, 3, 1, 2, 3, 4], [1, 2, 3, 4]],
  ])("%s", (_, ids, expected) => {
    let list: StoredEvent[] = [];
    for (const id of ids) list = insertEvent(list, message(id, id, []));
    expect(list.map((e) => e.id)).toEqual(expected);
  });

  it("keeps the same array when the event is already there", () => {
    const list = insertEvent(insertEvent([], message(1, 1, [])), message(2, 2, []));
    expect(insertEvent(list, message(1, 1, []))).toBe(list);
  });
});

describe("live buffers", () => {
  it("appends chunks in sequence order and ignores repeated sequence numbers", () => {
    const live = emptyLive();
    expect(applyEphemeral(live, chunk(1, "Hel"), 0)).toBe(true);
    expect(applyEphemeral(live, chunk(2, "lo"), 0)).toBe(true);
    expect(applyEphemeral(live, chunk(2, "lo"), 0)).toBe(false);
    expect(applyEphemeral(live, chunk(1, "Hel"), 0)).toBe(false);
    expect(live.text?.text).toBe("Hello");
  });

  it("a stored message replaces the text buffer and later stale chunks are ignored", () => {
    const live = emptyLive();
    applyEphemeral(live, chunk(3, "partial"), 0);
    applyStored(live, message(10, 4, [{ text: "partial answer" }]), 0);
    expect(live.text).toBeNull();
    expect(applyEphemeral(live, chunk(4, "late"), 0)).toBe(false);
    expect(applyEphemeral(live, chunk(3, "late"), 0)).toBe(false);
    expect(live.text).toBeNull();
    expect(applyEphemeral(live, chunk(5, "next"), 0)).toBe(true);
  });

  it("a stored message older than the buffer leaves it alone", () => {
    const live = emptyLive();
    applyEphemeral(live, chunk(7, "new turn"), 0);
    applyStored(live, message(10, 6, [{ text: "old" }]), 0);
    expect(live.text?.text).toBe("new turn");
  });

  it("a stored message without text keeps the text buffer", () => {
    const live = emptyLive();
    applyEphemeral(live, chunk(2, "writing"), 0);
    applyStored(live, message(10, 3, [{ data: { type: "tool_use", id: "t" } }]), 0);
    expect(live.text?.text).toBe("writing");
  });

  it("records how long thinking took when the stored thinking arrives", () => {
    const live = emptyLive();
    applyEphemeral(live, thought(1, "hmm "), 1000);
    applyEphemeral(live, thought(2, "ok"), 1500);
    expect(live.thinking?.text).toBe("hmm ok");
    applyStored(live, message(5, 2, [{ data: { type: "thinking", thinking: "hmm ok" } }]), 4000);
    expect(live.thinking).toBeNull();
    expect(live.thinkingMs[2]).toBe(3000);
  });

  it.each([["completed"], ["input-required"], ["failed"]])("a change to %s ends the live display", (to) => {
    const live = emptyLive();
    applyEphemeral(live, chunk(1, "text"), 0);
    applyEphemeral(live, thought(1, "idea"), 0);
    expect(applyStored(live, stateChange(3, to), 0)).toBe("state-change");
    expect(live.text).toBeNull();
    expect(live.thinking).toBeNull();
    expect(applyEphemeral(live, chunk(99, "late output"), 0)).toBe(false);
  });

  it("a change to working opens the session to new output", () => {
    const live = emptyLive();
    applyStored(live, stateChange(1, "input-required"), 0);
    live.thinkingMs[1] = 5;
    applyStored(live, stateChange(2, "working", "input-required"), 0);
    expect(live.watermark).toBeNull();
    expect(live.thinkingMs).toEqual({});
    expect(applyEphemeral(live, chunk(1, "again"), 0)).toBe(true);
  });
});

describe("usage counters", () => {
  it("takes updates, snapshots only where present, and counts compactions", () => {
    const usage = usageFromEvents([
      message(1, 1, [{ data: { type: "usage_update", input_tokens: 10, output_tokens: 2 } }]),
      message(2, 2, [{ data: { type: "usage_snapshot", context_window: 200000, input_tokens: 50 } }]),
      message(3, 3, [{ data: { type: "compaction" } }]),
      message(4, 4, [{ data: { type: "compaction" } }]),
    ]);
    expect(usage).toEqual({ inputTokens: 50, outputTokens: 2, contextWindow: 200000, compactions: 2 });
  });
});

describe("fetched and streamed events together", () => {
  it.each<[string, number[], number[], number[]]>([
    ["streamed event newer than the fetch is kept", [1, 2], [1, 2, 3], [1, 2, 3]],
    ["fetch newer than the stream", [1, 2, 3, 4], [2], [1, 2, 3, 4]],
    ["interleaved", [1, 3, 5], [2, 3, 6], [1, 2, 3, 5, 6]],
    ["nothing fetched yet", [], [4, 7], [4, 7]],
  ])("%s", (_, fetched, streamed, expected) => {
    const ev = (id: number) => message(id, id, []);
    expect(mergeEvents(fetched.map(ev), streamed.map(ev)).map((e) => e.id)).toEqual(expected);
  });

  it.each<[string, number[], number[], boolean]>([
    ["the stream replayed part of the fetch", [1, 2, 3, 4], [2, 3], true],
    ["nothing streamed", [1, 2], [], true],
    ["a streamed event the fetch lacks", [1, 3], [2], false],
    ["a streamed event newer than the fetch", [1, 2], [2, 3], false],
  ])("the fetched list itself when %s: %s", (_, fetched, streamed, same) => {
    const ev = (id: number) => message(id, id, []);
    const list = fetched.map(ev);
    expect(mergeEvents(list, streamed.map(ev)) === list).toBe(same);
  });
});

describe("resumption after an answer", () => {
  const answer = message(11, 11, [{ text: "PostgreSQL" }], "ROLE_USER");
  const platform: StoredEvent = { id: 13, execution_id: "x", session_id: "s", event_type: "platform", payload: {}, created_at: "" };
  const liveText = () => {
    const l = emptyLive();
    applyEphemeral(l, chunk(12, "thinking it over"), 0);
    return l;
  };
  it.each<[string, StoredEvent[], ReturnType<typeof emptyLive> | undefined, boolean]>([
    ["nothing yet", [], undefined, false],
    ["only the answer and the move to working", [answer, stateChange(12, "working", "input-required")], undefined, false],
    ["agent output before the answer does not count", [message(9, 9, [{ text: "old" }]), answer], undefined, false],
    ["the agent's first message", [answer, stateChange(12, "working", "input-required"), message(13, 13, [{ text: "on it" }])], undefined, true],
    ["a record of the agent's own", [answer, platform], undefined, true],
    ["transient output", [answer], liveText(), true],
    ["the turn ended without output", [answer, stateChange(12, "working", "input-required"), stateChange(13, "input-required")], undefined, true],
    ["the session failed", [answer, stateChange(12, "failed")], undefined, true],
  ])("%s", (_, events, live, expected) => {
    expect(resumedSince(events, 10, live)).toBe(expected);
  });
});
