import { describe, expect, it } from "vitest";
import { fragments, parseRoute, type Route } from "./routes";

describe("parseRoute", () => {
  const home: Route = { section: "home", mode: "view" };
  it.each<[string, Route]>([
    ["", home],
    ["#/", home],
    ["#/nonsense/route", home],
    ["#/projects/a/b/c", home],
    ["#/executions", { section: "executions", mode: "view" }],
    ["#/executions/new", { section: "executions", mode: "new" }],
    ["#/execution/e1", { section: "executions", mode: "view", executionId: "e1" }],
    ["#/projects", { section: "projects", mode: "view" }],
    ["#projects/new", { section: "projects", mode: "new" }],
    ["#/projects/p1", { section: "projects", mode: "view", projectId: "p1" }],
    ["#/projects/p1/edit", { section: "projects", mode: "edit", projectId: "p1" }],
    ["#/projects/p1/other", home],
    ["#/agents/a%201/edit", { section: "agents", mode: "edit", agentId: "a 1" }],
    ["#/wiki", { section: "wiki", mode: "view" }],
    ["#/wiki?tab=x", { section: "wiki", mode: "view" }],
    ["#/wiki/p1/My-Page", { section: "wiki", mode: "view", wikiPage: { projectId: "p1", slug: "my-page" } }],
    ["#/settings", { section: "settings", mode: "view" }],
    ["#/settings?x=1", { section: "settings", mode: "view" }],
    ["#/%E0%A4%A", home],
  ])("%s", (fragment, expected) => {
    expect(parseRoute(fragment)).toEqual(expected);
  });

  it("reads back every fragment it builds, including ids that need escaping", () => {
    const id = "a/b?c#d";
    expect(parseRoute(fragments.project(id))).toEqual({ section: "projects", mode: "view", projectId: id });
    expect(parseRoute(fragments.editAgent(id))).toEqual({ section: "agents", mode: "edit", agentId: id });
    expect(parseRoute(fragments.wikiPage(id, "intro"))).toEqual({
      section: "wiki",
      mode: "view",
      wikiPage: { projectId: id, slug: "intro" },
    });
  });
});
