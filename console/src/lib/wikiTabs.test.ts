import { describe, expect, it } from "vitest";
import { canClose, closeTab, openPageTab, type WikiTabsState } from "./wikiTabs";

const search = (id: string) => ({ id, type: "search" as const, title: "Search", projectId: null });
const page = (slug: string) => ({
  id: `page:p:${slug}`,
  type: "page" as const,
  title: slug,
  projectId: "p",
  projectName: "P",
  slug,
  isCreate: false,
});

describe("wiki tabs", () => {
  const three: WikiTabsState = { tabs: [search("s"), page("a"), page("b")], activeId: "page:p:a" };

  it.each<[string, WikiTabsState, string, boolean]>([
    ["the only tab", { tabs: [page("a")], activeId: "page:p:a" }, "page:p:a", false],
    ["a first search tab", three, "s", false],
    ["a first page tab", { tabs: [page("a"), search("s")], activeId: "s" }, "page:p:a", true],
    ["a later tab", three, "page:p:b", true],
    ["an unknown tab", three, "zz", false],
  ])("%s can be closed: %s", (_name, state, id, expected) => {
    expect(canClose(state, id)).toBe(expected);
  });

  it("closing the active tab activates its neighbour; closing another keeps the active one", () => {
    expect(closeTab(three, "page:p:a").activeId).toBe("page:p:b");
    expect(closeTab({ ...three, activeId: "page:p:b" }, "page:p:b").activeId).toBe("page:p:a");
    expect(closeTab(three, "page:p:b")).toEqual({ tabs: [search("s"), page("a")], activeId: "page:p:a" });
  });

  it("opening a page that is already open only activates it", () => {
    const next = openPageTab({ ...three, activeId: "s" }, { projectId: "p", projectName: "P", slug: "b" });
    expect(next.tabs).toHaveLength(3);
    expect(next.activeId).toBe("page:p:b");
    const added = openPageTab(three, { projectId: "q", projectName: "Q", slug: "new", isCreate: true });
    expect(added.tabs.at(-1)).toMatchObject({ id: "page:q:new", isCreate: true });
  });
});
