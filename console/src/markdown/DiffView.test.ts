import { describe, expect, it } from "vitest";
import { parseUnifiedDiff, unquotePath } from "./DiffView";

const kinds = (patch: string) => parseUnifiedDiff(patch).map((f) => ({ name: f.name, change: f.change, binary: f.binary, kinds: f.lines.map((l) => l.kind) }));

describe("unified diff files as git writes them", () => {
  it.each<[string, string[], ReturnType<typeof kinds>]>([
    [
      "a new (untracked) file",
      ["diff --git a/notes.md b/notes.md", "new file mode 100644", "index 0000000..3b18e51", "--- /dev/null", "+++ b/notes.md", "@@ -0,0 +1,2 @@", "+hello", "+world", ""],
      [{ name: "notes.md", change: "added", binary: false, kinds: ["meta", "meta", "meta", "meta", "hunk", "add", "add"] }],
    ],
    [
      "an empty new file has no hunk",
      ["diff --git a/empty.txt b/empty.txt", "new file mode 100644", "index 0000000..e69de29", ""],
      [{ name: "empty.txt", change: "added", binary: false, kinds: ["meta", "meta"] }],
    ],
    [
      "a new binary file",
      ["diff --git a/logo.png b/logo.png", "new file mode 100644", "index 0000000..1c2d3e4", "Binary files /dev/null and b/logo.png differ", ""],
      [{ name: "logo.png", change: "added", binary: true, kinds: ["meta", "meta", "meta"] }],
    ],
    [
      "a deleted file is named after its old path",
      ["diff --git a/gone.txt b/gone.txt", "deleted file mode 100644", "--- a/gone.txt", "+++ /dev/null", "@@ -1 +0,0 @@", "-bye", ""],
      [{ name: "gone.txt", change: "deleted", binary: false, kinds: ["meta", "meta", "meta", "hunk", "del"] }],
    ],
    [
      "content that looks like file headers stays content",
      ["diff --git a/s.sql b/s.sql", "--- a/s.sql", "+++ b/s.sql", "@@ -1,2 +1,2 @@", "--- a comment", "++++ counter", " kept", "\\ No newline at end of file", ""],
      [{ name: "s.sql", change: "modified", binary: false, kinds: ["meta", "meta", "hunk", "del", "add", "ctx", "meta"] }],
    ],
    [
      "a new file next to a changed one",
      [
        "diff --git a/README.md b/README.md", "--- a/README.md", "+++ b/README.md", "@@ -1 +1,2 @@", " readme", "+edited",
        "diff --git a/new dir/new file.txt b/new dir/new file.txt", "new file mode 100644", "--- /dev/null", "+++ b/new dir/new file.txt", "@@ -0,0 +1 @@", "+fresh", "",
      ],
      [
        { name: "README.md", change: "modified", binary: false, kinds: ["meta", "meta", "hunk", "ctx", "add"] },
        { name: "new dir/new file.txt", change: "added", binary: false, kinds: ["meta", "meta", "meta", "hunk", "add"] },
      ],
    ],
    [
      "a quoted path of UTF-8 bytes",
      ['diff --git "a/t\\303\\251st.txt" "b/t\\303\\251st.txt"', "new file mode 100644", "--- /dev/null", '+++ "b/t\\303\\251st.txt"', "@@ -0,0 +1 @@", "+x", ""],
      [{ name: "tést.txt", change: "added", binary: false, kinds: ["meta", "meta", "meta", "hunk", "add"] }],
    ],
  ])("%s", (_, lines, expected) => {
    expect(kinds(lines.join("\n"))).toEqual(expected);
  });

  it.each([
    ["plain/path.txt", "plain/path.txt"],
    ['"a\\tb\\"c\\\\d"', 'a\tb"c\\d'],
    ['"\\360\\237\\230\\200.md"', "😀.md"],
  ])("unquotes %s", (quoted, plain) => {
    expect(unquotePath(quoted)).toBe(plain);
  });
});
