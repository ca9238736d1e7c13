import { describe, expect, it } from "vitest";
import { keepRendered } from "./virtualRange";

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
