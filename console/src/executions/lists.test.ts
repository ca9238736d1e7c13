import { describe, expect, it } from "vitest";
import {
  age,
  agentExecutionIds,
  buildTree,
  diffErrorText,
  diffSummary,
  endedSummary,
  feed,
  feedVerb,
  filterExecutions,
  readAllExecutions,
  sessionLabel,
  sortExecutions,
  statusLabel,
  tileMatches,
} from "./lists";
import type { ExecutionRecord, SessionRecord } from "./model";

const NOW = Date.parse("2026-01-02T12:00:00Z");
function ex(id: string, status: string, updated: string, extra: Partial<ExecutionRecord> = {}): ExecutionRecord {
  return { id, status, project_id: null, title: id, created_at: updated, updated_at: updated, ...extra };
}

describe("execution list", () => {
  const list = [
    ex("done-new", "completed", "2026-01-02T11:00:00Z"),
    ex("odd", "paused", "2026-01-02T11:59:00Z"),
    ex("work-old", "working", "2026-01-01T00:00:00Z"),
    ex("wait", "input-required", "2026-01-01T00:00:00Z"),
    ex("work-new", "working", "2026-01-02T00:00:00Z", { project_id: "p", title: "Fix Login" }),
    ex("cancel", "canceled", "2026-01-02T00:00:00Z"),
  ];

  it("sorts by status rank, then most recent update; unknown statuses last", () => {
    expect(sortExecutions(list).map((e) => e.id)).toEqual(["wait", "work-new", "work-old", "done-new", "cancel", "odd"]);
  });

  it.each<[Parameters<typeof filterExecutions>[1], string, string, string[]]>([
    ["active", "", "", ["wait", "work-new", "work-old"]],
    ["done", "", "", ["done-new"]],
    ["fail", "", "", ["cancel"]],
    ["all", "p", "", ["work-new"]],
    ["all", "", "LOGIN", ["work-new"]],
  ])("tab %s, project %j, search %j", (tab, project, search, ids) => {
    expect(filterExecutions(list, tab, project, search).map((e) => e.id)).toEqual(ids);
  });

  it.each<[string, boolean, string]>([
    ["input-required", true, "Awaiting Input"],
    ["input-required", false, "Turn Complete"],
    ["working", false, "Working"],
    ["canceled", true, "Canceled"],
    ["paused", true, "paused"],
  ])("label of %s (pending %s)", (status, pending, label) => {
    expect(statusLabel(status, pending)).toBe(label);
  });
});

describe("dashboard", () => {
  it.each<[string, string]>([
    ["2026-01-02T11:59:30Z", "just now"],
    ["2026-01-02T11:15:00Z", "45m"],
    ["2026-01-02T07:00:00Z", "5h"],
    ["2025-12-30T12:00:00Z", "3d"],
  ])("age of %s is %s", (from, expected) => {
    expect(age(from, NOW)).toBe(expected);
  });

  it("tiles count recent outcomes and waiting only with open questions", () => {
    const waiting = new Set(["w1"]);
    expect(tileMatches(ex("w1", "input-required", ""), "waiting", waiting, NOW)).toBe(true);
    expect(tileMatches(ex("w2", "input-required", ""), "waiting", waiting, NOW)).toBe(false);
    expect(tileMatches(ex("c", "completed", "", { completed_at: "2026-01-02T00:00:00Z" }), "done24", waiting, NOW)).toBe(true);
    expect(tileMatches(ex("c", "completed", "", { completed_at: "2025-12-31T00:00:00Z" }), "done24", waiting, NOW)).toBe(false);
    expect(tileMatches(ex("c", "completed", ""), "done24", waiting, NOW)).toBe(false);
    expect(tileMatches(ex("f", "failed", "", { completed_at: "2026-01-02T10:00:00Z" }), "failed24", waiting, NOW)).toBe(true);
  });

  it("the feed holds at most 20, newest update first", () => {
    const many = Array.from({ length: 25 }, (_, i) => ex(`e${i}`, "working", new Date(NOW - i * 1000).toISOString()));
    const shown = feed([...many].reverse(), "running", new Set(), NOW);
    expect(shown).toHaveLength(20);
    expect(shown[0].id).toBe("e0");
  });
});

describe("dashboard tile and feed agree", () => {
  it("only an execution with an open question reads as awaiting input", () => {
    const list = [
      ex("asked", "input-required", "2026-01-02T11:00:00Z"),
      ex("between-turns", "input-required", "2026-01-02T11:30:00Z"),
      ex("busy", "working", "2026-01-02T11:40:00Z"),
    ];
    const waiting = new Set(["asked"]);
    const tile = list.filter((e) => tileMatches(e, "waiting", waiting, NOW)).map((e) => e.id);
    const awaiting = feed(list, null, waiting, NOW)
      .filter((e) => feedVerb(e, waiting) === "is awaiting input")
      .map((e) => e.id);
    expect(awaiting).toEqual(tile);
    expect(awaiting).toEqual(["asked"]);
    expect(feedVerb(list[1], waiting)).not.toBe("is awaiting input");
    expect(feedVerb(list[2], waiting)).toBe("is working");
  });
});

describe("reading every execution page by page", () => {
  const server = (total: number, insertAfterFirstRead = 0) => {
    let rows = Array.from({ length: total }, (_, i) => ({ id: `e${total - i}` }));
    const reads: [number, number][] = [];
    const readPage = async (offset: number, limit: number) => {
      reads.push([offset, limit]);
      const page = rows.slice(offset, offset + limit);
      if (reads.length === 1 && insertAfterFirstRead > 0) {
        rows = [...Array.from({ length: insertAfterFirstRead }, (_, i) => ({ id: `new${i}` })), ...rows];
      }
      return page;
    };
    return { readPage, reads };
  };

  it.each<[string, number, number, number[]]>([
    ["none", 0, 0, [0]],
    ["fewer than a page", 42, 42, [0]],
    ["exactly one page", 100, 100, [0, 100]],
    ["several pages", 250, 250, [0, 100, 200]],
  ])("%s", async (_name, total, count, offsets) => {
    const { readPage, reads } = server(total);
    const all = await readAllExecutions(readPage);
    expect(all).toHaveLength(count);
    expect(new Set(all.map((e) => e.id)).size).toBe(count);
    expect(reads).toEqual(offsets.map((o) => [o, 100]));
  });

  it("an execution created between two reads shifts no row in twice", async () => {
    const { readPage } = server(150, 1);
    const all = await readAllExecutions(readPage);
    expect(all.map((e) => e.id)).toEqual(Array.from({ length: 150 }, (_, i) => `e${150 - i}`));
  });
});

describe("an agent's recent executions", () => {
  const session = (agent: string, execution: string, created: string) => ({
    agent_id: agent,
    execution_id: execution,
    created_at: created,
  });
  it("come from the sessions it ran, newest first, each execution once", () => {
    const sessions = [
      session("a", "x1", "2026-01-01T00:00:00Z"),
      session("b", "x2", "2026-01-03T00:00:00Z"),
      session("a", "x3", "2026-01-02T00:00:00Z"),
      session("a", "x1", "2026-01-04T00:00:00Z"),
      session("a", "x4", "2026-01-01T12:00:00Z"),
    ];
    expect(agentExecutionIds(sessions, "a", 10)).toEqual(["x1", "x3", "x4"]);
    expect(agentExecutionIds(sessions, "a", 2)).toEqual(["x1", "x3"]);
    expect(agentExecutionIds(sessions, "c", 10)).toEqual([]);
  });
});

describe("session tree and diff texts", () => {
  const s = (id: string, parent: string | null, status: string): SessionRecord => ({
    id, execution_id: "x", parent_session_id: parent, agent_id: "a", agent_session_id: null, cwd: null, worktree_path: null, status, created_at: "", updated_at: "",
  });

  it("lists active children and folds ended ones, counted in a fixed order", () => {
    const [root] = buildTree([
      s("r", null, "working"),
      s("c1", "r", "failed"),
      s("c2", "r", "working"),
      s("c3", "r", "completed"),
      s("c4", "r", "completed"),
      s("g1", "c2", "canceled"),
    ]);
    expect(root.active.map((n) => n.session.id)).toEqual(["c2"]);
    expect(endedSummary(root.ended)).toBe("2 completed, 1 failed");
    expect(endedSummary(root.active[0].ended)).toBe("1 canceled");
  });

  it.each<[string, string | undefined, string | undefined]>([
    ["r", "safe-cone", "Lead (Planner)"],
    ["c1", "quick-fox", "quick-fox (Planner)"],
    ["c1", undefined, "Planner"],
  ])("session %s with its own name %s goes by %s", (id, own, label) => {
    expect(sessionLabel(s(id, id === "r" ? null : "r", "working"), "r", own, "Planner")).toBe(label);
  });

  it.each<[number, string]>([
    [1, "(1 file, +3 -0)"],
    [4, "(4 files, +3 -0)"],
  ])("diff summary of %i files", (files, text) => {
    expect(diffSummary(files, 3, 0)).toBe(text);
  });

  it.each<[string, string]>([
    ["API 400: session has no worktree or working directory", "No worktree for this session"],
    ["API 409: worktree directory no longer exists", "No worktree for this session"],
    ["API 400: fatal: not a git repository", "Not a git repository"],
    ["API 500: boom", "Failed to load diff"],
  ])("diff error %s", (message, text) => {
    expect(diffErrorText(message)).toBe(text);
  });
});
