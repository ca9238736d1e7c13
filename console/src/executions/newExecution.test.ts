import { describe, expect, it } from "vitest";
import type { StoredEvent } from "./model";
import { chooseProject, createBody, deriveTitle, emptyForm, firstUserTask, initialForm, NEED_PLACE, startBlocker, type FormState } from "./newExecution";

describe("derived title", () => {
  const hundred = "word ".repeat(20).trim().padEnd(100, "x");
  it.each<[string, string, string]>([
    ["short task kept whole", "Fix the login bug", "Fix the login bug"],
    ["first line only, trimmed", "  Refactor module  \nmore detail here", "Refactor module"],
    ["first sentence with its mark", "Add tests. Then run them!", "Add tests."],
    ["question mark ends the sentence", "Why does it fail? Look at logs", "Why does it fail?"],
    ["100 characters without punctuation cut at the last space before 60", hundred, `${"word ".repeat(12).trim()}...`],
    ["no space to cut at", "x".repeat(80), `${"x".repeat(60)}...`],
    ["exactly 60 kept", "y".repeat(60), "y".repeat(60)],
    ["empty task", "", ""],
  ])("%s", (_, task, expected) => {
    expect(deriveTitle(task)).toBe(expected);
  });
});

describe("new execution form", () => {
  const ready: FormState = { ...emptyForm(), pool: ["a1", "a2"], rootAgentId: "a1", task: " Do it ", projectId: "p" };

  it.each<[string, Partial<FormState>, string | null]>([
    ["complete with a project", {}, null],
    ["complete with a working directory", { projectId: "", cwd: "/tmp/w" }, null],
    ["no project and no directory", { projectId: "", cwd: "  " }, NEED_PLACE],
    ["blank task", { task: "  \n" }, "Describe the task."],
    ["root not in pool", { rootAgentId: "zz" }, "Choose a root agent."],
    ["no root", { rootAgentId: "" }, "Choose a root agent."],
  ])("%s", (_, change, expected) => {
    expect(startBlocker({ ...ready, ...change })).toBe(expected);
  });

  it("sends the trimmed fields and leaves out what is unset or not a number", () => {
    expect(createBody({ ...ready, maxDepth: "3", maxWidth: "many" })).toEqual({
      root_agent_id: "a1",
      agent_ids: ["a1", "a2"],
      parts: [{ text: "Do it" }],
      title: "Do it",
      project_id: "p",
      max_depth: 3,
    });
    expect(createBody({ ...ready, projectId: "", title: " Mine ", cwd: " /w ", branch: " feat " })).toEqual({
      root_agent_id: "a1",
      agent_ids: ["a1", "a2"],
      parts: [{ text: "Do it" }],
      title: "Mine",
      branch: "feat",
      cwd: "/w",
    });
  });

  it.each<[string, string[], string, boolean, Partial<FormState>]>([
    ["single pool agent becomes the root", ["b"], "a1", true, { pool: ["b"], rootAgentId: "b", branch: "dev" }],
    ["root kept when in the new pool", ["a1", "b"], "a1", true, { pool: ["a1", "b"], rootAgentId: "a1" }],
    ["root cleared when not in the new pool", ["b", "c"], "a1", true, { pool: ["b", "c"], rootAgentId: "" }],
    ["empty project pool keeps the pool", [], "a1", true, { pool: ["a1", "a2"], rootAgentId: "a1" }],
    ["not a git repository clears the branch", [], "a1", false, { branch: "" }],
  ])("choosing a project: %s", (_, projectPool, root, isGit, expected) => {
    const next = chooseProject({ ...ready, rootAgentId: root, branch: "dev" }, "p2", isGit, projectPool);
    expect(next).toMatchObject({ projectId: "p2", ...expected });
  });

  it.each<[string, string[], Partial<FormState> | undefined, Partial<FormState>]>([
    ["one enabled agent is the root", ["only"], undefined, { pool: ["only"], rootAgentId: "only" }],
    ["several: no root chosen", ["a", "b"], undefined, { pool: ["a", "b"], rootAgentId: "" }],
    ["a re-run keeps its pool and root", ["a", "b", "c"], { pool: ["b"], rootAgentId: "b", task: "t" }, { pool: ["b"], rootAgentId: "b", task: "t" }],
    ["a re-run without a pool gets the enabled agents", ["a", "b"], { pool: [], rootAgentId: "a" }, { pool: ["a", "b"], rootAgentId: "a" }],
  ])("opening the form: %s", (_, enabled, copied, expected) => {
    expect(initialForm(enabled, copied)).toMatchObject(expected);
  });

  it("a re-run takes the first user message's text parts, joined by lines", () => {
    const ev = (id: number, role: string, parts: unknown[]): StoredEvent => ({
      id,
      execution_id: "x",
      session_id: "s",
      event_type: "message",
      payload: { role, parts },
      created_at: "",
    });
    expect(
      firstUserTask([
        ev(1, "ROLE_AGENT", [{ text: "hello" }]),
        ev(2, "ROLE_USER", [{ text: "line one" }, { raw: "AAA", mediaType: "image/png" }, { text: "line two" }]),
        ev(3, "ROLE_USER", [{ text: "later" }]),
      ]),
    ).toBe("line one\nline two");
  });
});
