import { describe, expect, it } from "vitest";
import { buildChatRows, eventMatches, filterRows, latestTodos, normalizeData, withLiveRows, type ChatContext, type ChatRow } from "./chat";
import { emptyLive } from "./live";
import type { StoredEvent } from "./model";

describe("tool normaliser", () => {
  it.each<[string | undefined, Record<string, unknown>, unknown]>([
    ["claude_sdk", { type: "tool_use", id: "t1", name: "Bash", input: { cmd: "ls" } }, { kind: "call", id: "t1", title: "Bash", status: "running", input: { cmd: "ls" } }],
    ["copilot_sdk", { type: "tool_result", tool_use_id: "t1", content: "ok", is_error: true }, { kind: "result", toolUseId: "t1", content: "ok", isError: true }],
    ["claude_sdk", { type: "thinking_delta", thinking: "hm" }, { kind: "thinking", text: "hm" }],
    ["claude_sdk", { type: "tool_call", toolCallId: "x" }, { kind: "other" }],
    ["acp", { type: "tool_call", toolCallId: "c", title: "Read", status: "in_progress", kind: "read", content: [] }, { kind: "call", id: "c", title: "Read", status: "running", toolKind: "read", content: [] }],
    ["acp", { type: "tool_call_update", toolCallId: "c", status: "completed" }, { kind: "update", id: "c", title: undefined, status: "completed", content: undefined }],
    ["acp", { type: "agent_thought_chunk", text: "idea" }, { kind: "thinking", text: "idea" }],
    ["acp", { type: "tool_use", id: "t" }, { kind: "other" }],
    [undefined, { type: "agent_thought_chunk", text: "unknown agents read as acp" }, { kind: "thinking", text: "unknown agents read as acp" }],
    ["codex_sdk", { type: "tool_call", toolCallId: "c" }, { kind: "other" }],
  ])("%s %j", (platform, data, expected) => {
    expect(normalizeData(platform, data)).toEqual(expected);
  });
});

let nextId = 1;
function msg(parts: unknown[], role = "ROLE_AGENT", session = "s", type = "message"): StoredEvent {
  const id = nextId++;
  return { id, execution_id: "x", session_id: session, event_type: type, payload: { role, parts }, msg_seq: id, created_at: "" };
}
function change(payload: Record<string, unknown>): StoredEvent {
  return { id: nextId++, execution_id: "x", session_id: "s", event_type: "state_change", payload, created_at: "" };
}
const ctx = (platform = "acp"): ChatContext => ({
  platformOf: (id) => (id === "agent" ? platform : undefined),
  sessionAgentName: (id) => (id === "child" ? "Helper" : undefined),
  agentIdOfSession: (s) => (s === "s" ? "agent" : undefined),
});
const shape = (rows: ChatRow[]) => rows.map((r) => r.kind);

describe("chat rows", () => {
  it("status rows, with the failure first", () => {
    const rows = buildChatRows(
      [change({ to: "working" }), change({ from: "working", to: "failed", error: "boom", stderr: "trace" }), change({ from: "working", to: "failed" }), change({ to: "failed" })],
      ctx(),
    );
    expect(rows).toMatchObject([
      { kind: "status", from: "started", to: "working" },
      { kind: "error", text: "boom", stderr: "trace" },
      { kind: "status", from: "working", to: "failed" },
      { kind: "error", text: "Execution failed (was working)" },
      { kind: "status" },
      { kind: "error", text: "Execution failed" },
      { kind: "status" },
    ]);
  });

  it("merges consecutive agent text of one session and tells senders apart", () => {
    const rows = buildChatRows(
      [
        msg([{ text: "do it" }], "ROLE_USER"),
        msg([{ text: "Hel" }, { text: "lo" }]),
        msg([{ text: "next line" }]),
        msg([{ text: "from child" }], "ROLE_AGENT", "other"),
        msg([{ data: { type: "sender", name: "peer", session_id: "peer-id" } }, { text: "hi lead" }], "ROLE_USER"),
        msg([{ data: { type: "sender" } }, { raw: "AAAA", mediaType: "image/png", filename: "a.png" }], "ROLE_USER"),
        msg([{ raw: "AAAA", mediaType: "application/pdf", filename: "doc.pdf" }], "ROLE_USER"),
        msg([{ data: { type: "usage_update", input_tokens: 1 } }, { data: { type: "compaction" } }]),
      ],
      ctx(),
    );
    expect(rows).toMatchObject([
      { kind: "user", text: "do it" },
      { kind: "agent", text: "Hello\n\nnext line" },
      { kind: "agent", text: "from child", sessionId: "other" },
      { kind: "lateral", from: "peer", fromSession: "peer-id", text: "hi lead" },
      { kind: "image", lateral: true, from: "unknown", fromSession: undefined, src: "data:image/png;base64,AAAA" },
      { kind: "file", filename: "doc.pdf" },
      { kind: "compaction" },
    ]);
  });

  it("escalations show once per batch; delegations and child answers get their cards", () => {
    const esc = (index: number, size: number, importance: string) => ({
      data: { type: "escalate", batch_id: "b", batch_index: index, batch_size: size, importance, question: `q${index}` },
    });
    const rows = buildChatRows(
      [
        msg([esc(0, 3, "blocking")], "ROLE_AGENT", "s", "platform"),
        msg([esc(1, 3, "blocking")], "ROLE_AGENT", "s", "platform"),
        msg([esc(0, 1, "fyi")], "ROLE_AGENT", "s", "platform"),
        msg([{ data: { type: "delegate", agent: "coder", child_session_id: "child" } }]),
        msg([{ data: { type: "turn_complete", child_session_id: "child", message: "done" } }]),
        msg([{ data: { type: "turn_complete", child_session_id: "gone", message: "done" } }]),
        msg([{ data: { type: "plan", entries: [{}, {}] } }, { data: { type: "current_mode_update" } }, { data: { type: "available_commands_update" } }, { data: { type: "mystery" } }]),
      ],
      ctx(),
    );
    expect(rows).toMatchObject([
      { kind: "warning", question: "q0", more: 2 },
      { kind: "info", question: "q0" },
      { kind: "delegate", agent: "coder", child: "child" },
      { kind: "child", agent: "Helper", message: "done" },
      { kind: "child", agent: "Child" },
      { kind: "plan", steps: 2 },
      { kind: "mode" },
      { kind: "commands" },
      { kind: "raw" },
    ]);
  });

  it("acp tool calls are refined by updates and keep one entry", () => {
    const rows = buildChatRows(
      [
        msg([{ data: { type: "tool_call", toolCallId: "c1", title: "Read", status: "pending" } }]),
        msg([{ data: { type: "tool_call_update", toolCallId: "c1", title: "Read a.txt", status: "in_progress" } }]),
        msg([{ data: { type: "tool_call_update", toolCallId: "c1", status: "completed", content: ["x"] } }]),
        msg([{ data: { type: "agent_thought_chunk", text: "a" } }]),
        msg([{ data: { type: "agent_thought_chunk", text: "b" } }]),
      ],
      ctx("acp"),
    );
    expect(rows).toMatchObject([
      { kind: "tool", id: "c1", title: "Read a.txt", status: "completed", content: ["x"] },
      { kind: "thinking", text: "ab" },
    ]);
  });

  it("claude results attach to their calls; orphans stand alone; todo lists replace the call", () => {
    const rows = buildChatRows(
      [
        msg([{ data: { type: "tool_use", id: "t1", name: "Bash", input: {} } }]),
        msg([{ data: { type: "tool_result", tool_use_id: "t1", content: "out" } }]),
        msg([{ data: { type: "tool_result", tool_use_id: "nope", content: "x", is_error: true } }]),
        msg([{ text: "between" }]),
        msg([{ data: { type: "tool_use", id: "t2", name: "TodoWrite", input: { todos: [{ content: "a", status: "completed" }, { content: "b", status: "weird" }] } } }]),
      ],
      ctx("claude_sdk"),
    );
    expect(rows).toMatchObject([
      { kind: "tool", id: "t1", result: { content: "out", isError: false } },
      { kind: "tool", title: "Error", result: { isError: true } },
      { kind: "agent" },
      { kind: "todo", todos: [{ content: "a", status: "completed" }, { content: "b", status: "pending" }] },
    ]);
    expect(latestTodos(rows)).toEqual([{ content: "a", status: "completed" }, { content: "b", status: "pending" }]);
  });

  it.each<[string, boolean, boolean]>([
    ["three tools fold into a live stream at the end", false, true],
    ["a finished stream is not live", true, false],
  ])("%s", (_, finish, live) => {
    const events = ["a", "b", "c"].map((id) => msg([{ data: { type: "tool_use", id, name: "Bash" } }]));
    if (finish) for (const id of ["a", "b", "c"]) events.push(msg([{ data: { type: "tool_result", tool_use_id: id } }]));
    const rows = buildChatRows(events, ctx("claude_sdk"));
    expect(rows).toMatchObject([{ kind: "tool-stream", live }]);
    expect((rows[0] as { tools: unknown[] }).tools).toHaveLength(3);
  });

  it("two tools stay separate, and a stream followed by text is not live", () => {
    const two = buildChatRows(["a", "b"].map((id) => msg([{ data: { type: "tool_use", id, name: "X" } }])), ctx("claude_sdk"));
    expect(shape(two)).toEqual(["tool", "tool"]);
    const events = ["c", "d", "e"].map((id) => msg([{ data: { type: "tool_use", id, name: "X" } }]));
    events.push(msg([{ text: "done" }]));
    expect(buildChatRows(events, ctx("claude_sdk"))).toMatchObject([{ kind: "tool-stream", live: false }, { kind: "agent" }]);
  });
});

describe("live rows and filters", () => {
  const base: ChatRow[] = [
    { kind: "user", key: "1", text: "q" },
    { kind: "agent", key: "2", text: "a", sessionId: "s" },
    { kind: "status", key: "3", from: "working", to: "completed" },
  ];

  it("shows live buffers after the stored rows", () => {
    const live = emptyLive();
    live.thinking = { text: "t", lastSeq: 1, startedAt: 0 };
    live.text = { text: "partial", lastSeq: 1, startedAt: 0 };
    expect(withLiveRows(base, live, "working").slice(-2)).toMatchObject([
      { kind: "thinking", text: "t", streaming: true },
      { kind: "agent", text: "partial", streaming: true },
    ]);
  });

  it("without anything live the stored rows serve as they are", () => {
    expect(withLiveRows(base, emptyLive(), "input-required")).toBe(base);
    expect(withLiveRows(base, undefined, "completed")).toBe(base);
    expect(filterRows(base, "all")).toBe(base);
  });

  it("a finished thinking row shows how long the thinking took", () => {
    const live = emptyLive();
    live.thinkingMs[7] = 2500;
    const rows: ChatRow[] = [
      { kind: "thinking", key: "a", text: "x", seq: 7 },
      { kind: "thinking", key: "b", text: "y", seq: 8 },
    ];
    const out = withLiveRows(rows, live, "completed") as { ms?: number }[];
    expect(out.map((r) => r.ms)).toEqual([2500, undefined]);
  });

  it.each<[string, boolean]>([
    ["working", true],
    ["completed", false],
  ])("without live text a %s session's last agent row streaming: %s", (status, streaming) => {
    const rows = withLiveRows(base, emptyLive(), status);
    expect(rows[1].kind).toBe("agent");
    expect((rows[1] as { streaming?: boolean }).streaming === true).toBe(streaming);
  });

  it.each<[Parameters<typeof filterRows>[1], string[]]>([
    ["all", ["user", "agent", "status", "error", "tool", "compaction", "warning"]],
    ["messages", ["user", "agent", "compaction"]],
    ["tools", ["tool"]],
    ["errors", ["error"]],
    ["status", ["status", "compaction", "warning"]],
  ])("filter %s", (filter, kinds) => {
    const rows: ChatRow[] = [
      ...base.slice(0, 3),
      { kind: "error", key: "4", text: "x" },
      { kind: "tool", key: "5", id: "t", title: "T", status: "running" },
      { kind: "compaction", key: "6" },
      { kind: "warning", key: "7", question: "q", more: 0 },
    ];
    expect(shape(filterRows(rows, filter))).toEqual(kinds);
  });

  it("log filters match stored events", () => {
    const failed = change({ from: "working", to: "failed" });
    const text = msg([{ text: "hi" }]);
    const tool = msg([{ data: { type: "tool_use", id: "t" } }]);
    expect(eventMatches(failed, "errors")).toBe(true);
    expect(eventMatches(failed, "status")).toBe(true);
    expect(eventMatches(text, "messages")).toBe(true);
    expect(eventMatches(text, "tools")).toBe(false);
    expect(eventMatches(tool, "tools")).toBe(true);
  });
});
