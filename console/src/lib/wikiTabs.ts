import { readJson, readString, storageKeys, writeString } from "./storage";

export interface SearchTab {
  id: string;
  type: "search";
  title: string;
  projectId: string | null;
}

export interface PageTab {
  id: string;
  type: "page";
  title: string;
  projectId: string;
  projectName: string;
  slug: string;
  isCreate: boolean;
  editorDraft?: string;
  editorDraftTitle?: string;
  editorBaseRevision?: number;
}

export type WikiTab = SearchTab | PageTab;

export interface WikiTabsState {
  tabs: WikiTab[];
  activeId: string;
}

export function randomTabId(random: () => number = Math.random): string {
  let id = "";
  for (let i = 0; i < 8; i += 1) id += Math.floor(random() * 36).toString(36);
  return id;
}

export function newSearchTab(projectId: string | null = null): SearchTab {
  return { id: randomTabId(), type: "search", title: "Search", projectId };
}

export function pageTabId(projectId: string, slug: string): string {
  return `page:${projectId}:${slug}`;
}

function isTab(value: unknown): value is WikiTab {
  if (!value || typeof value !== "object") return false;
  const tab = value as Record<string, unknown>;
  if (typeof tab.id !== "string" || typeof tab.title !== "string") return false;
  if (tab.type === "search") return tab.projectId === null || typeof tab.projectId === "string";
  return tab.type === "page" && typeof tab.projectId === "string" && typeof tab.slug === "string";
}

function isTabList(value: unknown): value is WikiTab[] {
  return Array.isArray(value) && value.every(isTab);
}

export function loadTabs(): WikiTabsState {
  const tabs = readJson(storageKeys.wikiTabs, isTabList);
  if (!tabs || tabs.length === 0) {
    const tab = newSearchTab();
    return { tabs: [tab], activeId: tab.id };
  }
  const active = readString(storageKeys.wikiTabsActive);
  return { tabs, activeId: tabs.some((t) => t.id === active) ? (active as string) : tabs[0].id };
}

export function saveTabs(state: WikiTabsState): void {
  writeString(storageKeys.wikiTabs, JSON.stringify(state.tabs));
  writeString(storageKeys.wikiTabsActive, state.activeId);
}

export function canClose(state: WikiTabsState, id: string): boolean {
  if (state.tabs.length <= 1) return false;
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return false;
  return !(index === 0 && state.tabs[0].type === "search");
}

export function closeTab(state: WikiTabsState, id: string): WikiTabsState {
  if (!canClose(state, id)) return state;
  const index = state.tabs.findIndex((t) => t.id === id);
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (state.activeId !== id) return { tabs, activeId: state.activeId };
  const neighbour = tabs[Math.min(index, tabs.length - 1)];
  return { tabs, activeId: neighbour.id };
}

export function openPageTab(
  state: WikiTabsState,
  page: { projectId: string; projectName: string; slug: string; title?: string; isCreate?: boolean },
): WikiTabsState {
  const id = pageTabId(page.projectId, page.slug);
  if (state.tabs.some((t) => t.id === id)) return { tabs: state.tabs, activeId: id };
  const tab: PageTab = {
    id,
    type: "page",
    title: page.title ?? page.slug,
    projectId: page.projectId,
    projectName: page.projectName,
    slug: page.slug,
    isCreate: page.isCreate ?? false,
  };
  return { tabs: [...state.tabs, tab], activeId: id };
}

export function updateTab(state: WikiTabsState, id: string, patch: Partial<PageTab> | Partial<SearchTab>): WikiTabsState {
  return {
    tabs: state.tabs.map((t) => (t.id === id ? ({ ...t, ...patch } as WikiTab) : t)),
    activeId: state.activeId,
  };
}

export function addSearchTab(state: WikiTabsState, projectId: string | null = null): WikiTabsState {
  const tab = newSearchTab(projectId);
  return { tabs: [...state.tabs, tab], activeId: tab.id };
}
