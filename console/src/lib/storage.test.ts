import { afterEach, describe, expect, it, vi } from "vitest";
import { addNotifiedKey, parseBool, parseEventViewMode, parseMainSplit, readBool, readString, writeString } from "./storage";

describe("stored settings", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each<[string | null, boolean, boolean]>([
    ["true", false, true],
    ["false", true, false],
    [null, true, true],
    ["yes", false, false],
    ["TRUE", true, true],
  ])("boolean %s with default %s reads %s", (text, fallback, expected) => {
    expect(parseBool(text, fallback)).toBe(expected);
  });

  it.each<[string | null, number]>([
    [null, 22],
    ["abc", 22],
    ["30", 30],
    ["5", 15],
    ["80", 35],
    ["Infinity", 22],
  ])("main split %s reads %s", (text, expected) => {
    expect(parseMainSplit(text)).toBe(expected);
  });

  it.each<[string | null, string]>([
    [null, "log"],
    ["chat", "chat"],
    ["diff", "diff"],
    ["other", "log"],
  ])("event view mode %s reads %s", (text, expected) => {
    expect(parseEventViewMode(text)).toBe(expected);
  });

  it("keeps the newest hundred notified keys and no duplicates", () => {
    let keys: string[] = [];
    for (let i = 0; i < 105; i += 1) keys = addNotifiedKey(keys, `s:${i}`);
    expect(keys).toHaveLength(100);
    expect(keys[0]).toBe("s:5");
    expect(keys[99]).toBe("s:104");
    expect(addNotifiedKey(keys, "s:50")).toEqual(keys);
  });

  it("falls back to defaults when storage throws", () => {
    const throwing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    };
    vi.stubGlobal("window", { localStorage: throwing });
    expect(readString("theme")).toBeNull();
    expect(readBool("loomwright-action-panel-collapsed", true)).toBe(true);
    expect(() => writeString("theme", "dark")).not.toThrow();
  });
});

describe("theme", () => {
  it.each<[string | null, boolean, string]>([
    ["light", false, "light"],
    ["dark", true, "dark"],
    [null, false, "dark"],
    [null, true, "light"],
    ["blue", false, "dark"],
  ])("stored %s with a light preference %s starts %s", async (stored, prefersLight, expected) => {
    const { initialTheme } = await import("./theme");
    expect(initialTheme(stored, prefersLight)).toBe(expected);
  });
});
