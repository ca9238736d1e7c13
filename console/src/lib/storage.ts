// Every read and write is guarded: private windows and full quotas throw, and a
// console that cannot store its settings must still work with the defaults.

export const storageKeys = {
  theme: "theme",
  actionPanelCollapsed: "loomwright-action-panel-collapsed",
  notificationsEnabled: "loomwright-notifications-enabled",
  notifiedSessions: "loomwright-notified-sessions",
  mainSplit: "loomwright-main-split",
  eventViewMode: "loomwright-event-view-mode",
  wikiTabs: "loomwright-wiki-tabs",
  wikiTabsActive: "loomwright-wiki-tabs-active",
} as const;

export function readString(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeString(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage full or unavailable: the setting lasts for this page only.
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}

export function parseBool(text: string | null, fallback: boolean): boolean {
  if (text === "true") return true;
  if (text === "false") return false;
  return fallback;
}

export function readBool(key: string, fallback: boolean): boolean {
  return parseBool(readString(key), fallback);
}

export function writeBool(key: string, value: boolean): void {
  writeString(key, value ? "true" : "false");
}

export function readJson<T>(key: string, accept: (v: unknown) => v is T): T | null {
  const text = readString(key);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return accept(value) ? value : null;
  } catch {
    return null;
  }
}

export const MAIN_SPLIT_DEFAULT = 22;
export const MAIN_SPLIT_MIN = 15;
export const MAIN_SPLIT_MAX = 35;

export function parseMainSplit(text: string | null): number {
  const n = text === null ? NaN : Number(text);
  if (!Number.isFinite(n)) return MAIN_SPLIT_DEFAULT;
  return Math.min(MAIN_SPLIT_MAX, Math.max(MAIN_SPLIT_MIN, n));
}

export type EventViewMode = "log" | "chat" | "diff";

export function parseEventViewMode(text: string | null): EventViewMode {
  return text === "chat" || text === "diff" ? text : "log";
}

export const NOTIFIED_KEYS_MAX = 100;

// Keeps the newest keys: the oldest are dropped first once the list is full.
export function addNotifiedKey(keys: readonly string[], key: string): string[] {
  if (keys.includes(key)) return [...keys];
  const next = [...keys, key];
  return next.length > NOTIFIED_KEYS_MAX ? next.slice(next.length - NOTIFIED_KEYS_MAX) : next;
}
