import { describe, expect, it } from "vitest";
import { keepRendered, SizeEstimates } from "./virtualRange";

const rows = Array.from({ length: 100 }, (_, i) => ({ key: `e${i}` }));
const keyOf = (r: { key: string }) => r.key;
const view = [40, 41, 42, 43];

describe("rows kept rendered around a selection", () => {
  it.each<[string, { anchor?: string; focus?: string } | null, number[]]>([
    ["no selection: the rows in view", null, view],
    ["a selection inside the view changes nothing", { anchor: "e41", focus: "e42" }, view],
    ["a selection above the view keeps its rows", { anchor: "e10", focus: "e12" }, [10, 11, 12, ...view]],
    ["made upwards, the same rows", { anchor: "e12", focus: "e10" }, [10, 11, 12, ...view]],
    ["one end in a row no longer listed: the other end's row", { anchor: "gone", focus: "e90" }, [...view, 90]],
    ["reaching into the view from below", { anchor: "e43", focus: "e45" }, [...view, 44, 45]],
    ["rows that are gone: the rows in view", { anchor: "x", focus: "y" }, view],
  ])("%s", (_, held, expected) => {
    expect(keepRendered(view, held && { anchor: held.anchor, focus: held.focus }, rows, keyOf)).toEqual(expected);
  });
});

describe("estimated row heights", () => {
  it("start from the guess, then follow what rows of the same kind measured", () => {
    const sizes = new SizeEstimates(48);
    expect(sizes.estimate("agent")).toBe(48);
    sizes.set("a1", "agent", 100);
    sizes.set("a2", "agent", 140);
    sizes.set("t1", "tool", 36);
    expect(sizes.estimate("agent")).toBe(120);
    expect(sizes.estimate("tool")).toBe(36);
    // A kind not seen yet: the mean of all rows measured.
    expect(sizes.estimate("image")).toBe(92);
    expect(sizes.estimate(undefined)).toBe(92);
    // Measured again, a row counts once, with its new height.
    sizes.set("a1", "agent", 180);
    expect(sizes.estimate("agent")).toBe(160);
    expect(sizes.estimate(undefined)).toBe(119);
  });
});
