import { describe, expect, it } from "vitest";
import { revisionHistory } from "./wikiHistory";

const page = (revision: number) => ({
  title: `Title ${revision}`,
  revision_number: revision,
  created_at: "2026-01-01T10:00:00Z",
  created_by: "creator",
});

// What the server archives: revision n with the summary, author and time of
// the save that replaced it.
const archived = (n: number, summary?: string, by?: string) => ({
  revision_number: n,
  title: `Title ${n}`,
  summary,
  created_by: by,
  created_at: `2026-01-0${n + 1}T10:00:00Z`,
});

describe("wiki history", () => {
  it.each<[string, number, ReturnType<typeof archived>[], [number, string | undefined, string | undefined, string | undefined, boolean][]]>([
    ["a new page", 1, [], [[1, "2026-01-01T10:00:00Z", undefined, "creator", true]]],
    [
      "three revisions",
      3,
      [archived(1, "second save", "ann"), archived(2, "third save")],
      [
        [3, "2026-01-03T10:00:00Z", "third save", undefined, true],
        [2, "2026-01-02T10:00:00Z", "second save", "ann", false],
        [1, "2026-01-01T10:00:00Z", undefined, "creator", false],
      ],
    ],
    [
      "an archive listed oldest first",
      3,
      [archived(2, "third save"), archived(1, "second save", "ann")],
      [
        [3, "2026-01-03T10:00:00Z", "third save", undefined, true],
        [2, "2026-01-02T10:00:00Z", "second save", "ann", false],
        [1, "2026-01-01T10:00:00Z", undefined, "creator", false],
      ],
    ],
  ])("%s: each revision carries the save that made it", (_name, current, archive, expected) => {
    const rows = revisionHistory(page(current), archive);
    expect(rows.map((r) => [r.revision, r.time, r.summary, r.author, r.current])).toEqual(expected);
    expect(rows.map((r) => r.title)).toEqual(expected.map(([n]) => `Title ${n}`));
  });
});
