export interface DiffLine {
  kind: "add" | "del" | "ctx" | "hunk" | "meta";
  text: string;
}

export interface DiffFile {
  name: string;
  // What happened to the file as a whole, from git's extended header lines.
  change: "added" | "deleted" | "renamed" | "modified";
  binary: boolean;
  lines: DiffLine[];
}

// git writes a path with unusual bytes as a C-style quoted string of its
// UTF-8 bytes ("t\303\251st.txt"); anything else is taken as it is.
export function unquotePath(text: string): string {
  if (!(text.length >= 2 && text.startsWith('"') && text.endsWith('"'))) return text;
  const bytes: number[] = [];
  const simple: Record<string, number> = { n: 10, t: 9, r: 13, b: 8, f: 12, a: 7, v: 11, '"': 34, "\\": 92 };
  const body = text.slice(1, -1);
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== "\\" || i + 1 >= body.length) {
      bytes.push(...new TextEncoder().encode(c));
      continue;
    }
    const next = body[i + 1];
    const octal = /^[0-7]{3}/.exec(body.slice(i + 1));
    if (octal) {
      bytes.push(parseInt(octal[0], 8));
      i += 3;
    } else {
      bytes.push(simple[next] ?? next.charCodeAt(0));
      i += 1;
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// "+++ b/path", "--- a/path" or "/dev/null" (with git's optional tab-separated suffix).
function headerPath(rest: string): string | null {
  const text = unquotePath(rest.split("\t")[0]);
  if (text === "/dev/null") return null;
  return text.replace(/^[ab]\//, "");
}

function gitHeaderName(line: string): string {
  const rest = line.slice("diff --git ".length);
  const quoted = /^"(?:[^"\\]|\\.)*" ("(?:[^"\\]|\\.)*")$/.exec(rest);
  if (quoted) return unquotePath(quoted[1]).replace(/^b\//, "");
  const match = / b\/(.*)$/.exec(rest);
  return match ? match[1] : rest;
}

// Splits a unified diff into files; lines outside any file header form one
// unnamed file so a bare hunk still renders. Inside a hunk the line counts of
// its header decide where it ends, so a content line that looks like a header
// ("--- x" removed, "+++ y" added) stays content.
export function parseUnifiedDiff(patch: string): DiffFile[] {
  const files: DiffFile[] = [];
  let current: DiffFile | null = null;
  let oldLeft = 0;
  let newLeft = 0;
  const start = (name: string) => {
    current = { name, change: "modified", binary: false, lines: [] };
    files.push(current);
    return current;
  };
  for (const line of patch.split("\n")) {
    if (oldLeft > 0 || newLeft > 0) {
      const file = current as unknown as DiffFile;
      const first = line[0];
      if (first === "+") {
        file.lines.push({ kind: "add", text: line });
        newLeft--;
        continue;
      }
      if (first === "-") {
        file.lines.push({ kind: "del", text: line });
        oldLeft--;
        continue;
      }
      if (first === " " || line === "") {
        file.lines.push({ kind: "ctx", text: line });
        oldLeft--;
        newLeft--;
        continue;
      }
      if (first === "\\") {
        file.lines.push({ kind: "meta", text: line });
        continue;
      }
      // Anything else ends a hunk whose counts were wrong.
      oldLeft = 0;
      newLeft = 0;
    }
    if (line.startsWith("diff --git ")) {
      start(gitHeaderName(line));
      continue;
    }
    const file: DiffFile = current ?? start("");
    if (line.startsWith("+++ ") || line.startsWith("--- ")) {
      const path = headerPath(line.slice(4));
      if (line.startsWith("+++ ") && path !== null && !file.name) file.name = path;
      if (line.startsWith("--- ") && path !== null && !file.name) file.name = path;
      file.lines.push({ kind: "meta", text: line });
    } else if (line.startsWith("@@")) {
      const counts = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/.exec(line);
      if (counts) {
        oldLeft = counts[1] === undefined ? 1 : Number(counts[1]);
        newLeft = counts[2] === undefined ? 1 : Number(counts[2]);
      }
      file.lines.push({ kind: "hunk", text: line });
    } else if (/^(index |new file|deleted file|similarity|dissimilarity|rename |copy |old mode|new mode|Binary files|GIT binary patch)/.test(line)) {
      if (line.startsWith("new file")) file.change = "added";
      else if (line.startsWith("deleted file")) file.change = "deleted";
      else if (line.startsWith("rename to ")) {
        file.change = "renamed";
        file.name = unquotePath(line.slice("rename to ".length));
      } else if (line.startsWith("Binary files") || line.startsWith("GIT binary patch")) file.binary = true;
      file.lines.push({ kind: "meta", text: line });
    } else if (line.startsWith("\\ ")) file.lines.push({ kind: "meta", text: line });
    else if (line.startsWith("+")) file.lines.push({ kind: "add", text: line });
    else if (line.startsWith("-")) file.lines.push({ kind: "del", text: line });
    else file.lines.push({ kind: "ctx", text: line });
  }
  // The split leaves an empty last line after a patch's final newline.
  for (const file of files) {
    const last = file.lines[file.lines.length - 1];
    if (last && last.kind === "ctx" && last.text === "") file.lines.pop();
  }
  return files;
}

const CHANGE_LABEL: Record<DiffFile["change"], string | null> = {
  added: "new file",
  deleted: "deleted",
  renamed: "renamed",
  modified: null,
};

export default function DiffView({ patch }: { patch: string }) {
  const files = parseUnifiedDiff(patch);
  return (
    <div className="diff">
      {files.map((file, fileIndex) => (
        <section key={fileIndex} className="diff-file">
          {file.name && (
            <h4 className="diff-name">
              {file.name}
              {CHANGE_LABEL[file.change] && <span className={`badge diff-change diff-change-${file.change}`}>{CHANGE_LABEL[file.change]}</span>}
              {file.binary && <span className="badge diff-change">binary</span>}
            </h4>
          )}
          {file.lines.every((l) => l.kind === "meta") && file.change === "added" && !file.binary && (
            <p className="muted diff-empty">Empty file</p>
          )}
          <pre>
            {file.lines.map((line, lineIndex) => (
              <div key={lineIndex} className={`diff-${line.kind}`}>
                {line.text || " "}
              </div>
            ))}
          </pre>
        </section>
      ))}
    </div>
  );
}
