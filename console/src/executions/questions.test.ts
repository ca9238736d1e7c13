import { describe, expect, it } from "vitest";
import type { StoredEvent } from "./model";
import { batchesToNotify, composeAnswer, DECIDE_FOR_ME, decisionsBadgeText, notificationText, pendingQuestions, rememberNotified, type Question } from "./questions";

function escalation(id: number, batch: string, index: number, question: string, extra: Record<string, unknown> = {}): StoredEvent {
  return {
    id,
    execution_id: "x",
    session_id: "s",
    event_type: "platform",
    payload: {
      parts: [{ data: { batch_id: batch, batch_index: index, batch_size: 2, importance: "blocking", question, type: "escalate", ...extra } }],
      role: "ROLE_AGENT",
    },
    created_at: "",
  };
}
function userMessage(id: number, parts: unknown[]): StoredEvent {
  return { id, execution_id: "x", session_id: "s", event_type: "message", payload: { role: "ROLE_USER", parts }, msg_seq: id, created_at: "" };
}

describe("pending questions", () => {
  it("reads a blocking batch from platform events in batch order", () => {
    const batch = pendingQuestions([
      escalation(3, "b1", 1, "Second?", { options: [{ label: "Yes", description: "go" }, { label: "No" }] }),
      escalation(2, "b1", 0, "First?", { context: "why" }),
    ]);
    expect(batch?.batchId).toBe("b1");
    expect(batch?.questions).toEqual([
      { question: "First?", context: "why", options: [], batchIndex: 0 },
      { question: "Second?", context: undefined, options: [{ label: "Yes", description: "go" }, { label: "No" }], batchIndex: 1 },
    ]);
  });

  it.each<[string, StoredEvent[], string | null]>([
    ["no escalations", [userMessage(1, [{ text: "hi" }])], null],
    ["fyi only", [escalation(1, "b", 0, "note", { importance: "fyi" })], null],
    ["answered by a later user message (e.g. from another browser)", [escalation(1, "b", 0, "q"), userMessage(2, [{ text: "yes" }])], null],
    [
      "a later message from another session does not answer",
      [escalation(1, "b", 0, "q"), userMessage(2, [{ data: { type: "sender", name: "peer" } }, { text: "fyi" }])],
      "b",
    ],
    ["a user message before the batch does not answer", [userMessage(1, [{ text: "go" }]), escalation(2, "b", 0, "q")], "b"],
    ["two batches: the newest counts", [escalation(1, "old", 0, "q1"), escalation(2, "new", 0, "q2")], "new"],
    [
      "two batches: the answered newest one leaves nothing, even though the older was never answered",
      [escalation(1, "old", 0, "q1"), escalation(2, "new", 0, "q2"), userMessage(3, [{ text: "a" }])],
      null,
    ],
  ])("%s", (_, events, expected) => {
    expect(pendingQuestions(events)?.batchId ?? null).toBe(expected);
  });
});

describe("answers", () => {
  const q = (question: string): Question => ({ question, options: [], batchIndex: 0 });

  it.each<[string, Question[], Parameters<typeof composeAnswer>[1], string | null]>([
    ["one question: the answer alone", [q("Proceed?")], [{ kind: "option", label: "Yes" }], "Yes"],
    ["decide for me", [q("Which?")], [{ kind: "decide" }], DECIDE_FOR_ME],
    [
      "several: one line each",
      [q("A?"), q("B?")],
      [{ kind: "other", text: "free" }, { kind: "decide" }],
      `A?: free\nB?: ${DECIDE_FOR_ME}`,
    ],
    ["blank free text blocks", [q("A?")], [{ kind: "other", text: "   " }], null],
    ["a missing answer blocks", [q("A?"), q("B?")], [{ kind: "option", label: "x" }], null],
  ])("%s", (_, questions, answers, expected) => {
    expect(composeAnswer(questions, answers)).toBe(expected);
  });
});

describe("notifications", () => {
  it.each<[string | null, string | undefined, string]>([
    ["Build it", "Go?", "Build it: Go?"],
    [null, undefined, "Execution: New question"],
    ["", "", "Execution: New question"],
  ])("title %s and question %s", (title, question, body) => {
    expect(notificationText(title, question)).toEqual({ title: "Loomwright: Question pending", body });
  });

  it("announces only batches new since the last refresh and never announced", () => {
    const current = [{ key: "s1:a" }, { key: "s2:b" }, { key: "s3:c" }];
    expect(batchesToNotify(current, new Set(["s1:a"]), ["s3:c"])).toEqual([{ key: "s2:b" }]);
    expect(batchesToNotify(current, new Set(), [])).toEqual(current);
  });

  it("remembers at most 100 keys, forgetting the oldest", () => {
    let keys: string[] = [];
    for (let i = 0; i < 101; i++) keys = rememberNotified(keys, `s:${i}`);
    expect(keys).toHaveLength(100);
    expect(keys[0]).toBe("s:1");
    expect(rememberNotified(keys, "s:50")).toEqual(keys);
  });
});

describe("the rail's decisions badge", () => {
  it.each<[number, string]>([
    [1, "1"],
    [9, "9"],
    [10, "9+"],
    [250, "9+"],
  ])("%i pending reads %s", (count, text) => {
    expect(decisionsBadgeText(count)).toBe(text);
  });
});
