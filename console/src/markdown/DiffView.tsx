export interface DiffLine {
  kind: "add" | "del" | "ctx" | "hunk" | "meta";
  text: string;
}

export interface DiffFile {
  name: string;
  lines: DiffLine[];
}

// Splits a unified diff into files; lines outside any file header form one
// unnamed file so a bare hunk still renders.
export function parseUnifiedDiff(patch: string): DiffFile[] {
  const files: DiffFile[] = [];
  let current: DiffFile | null = null;
  for (const line of patch.split("\n")) {
    if (line.startsWith("diff --git ")) {
      const match = / b\/(.*)$/.exec(line);
      current = { name: match ? match[1] : line.slice(11), lines: [] };
      files.push(current);
      continue;
    }
    if (!current) {
      current = { name: "", lines: [] };
      files.push(current);
    }
    if (line.startsWith("+++ ") || line.startsWith("--- ")) {
      if (!current.name && line.startsWith("+++ ")) current.name = line.slice(4).replace(/^b\//, "");
      current.lines.push({ kind: "meta", text: line });
    } else if (line.startsWith("@@")) current.lines.push({ kind: "hunk", text: line });
    else if (line.startsWith("+")) current.lines.push({ kind: "add", text: line });
    else if (line.startsWith("-")) current.lines.push({ kind: "del", text: line });
    else if (/^(index |new file|deleted file|similarity|rename |old mode|new mode|Binary files)/.test(line))
      current.lines.push({ kind: "meta", text: line });
    else current.lines.push({ kind: "ctx", text: line });
  }
  return files;
}

export default function DiffView({ patch }: { patch: string }) {
  const files = parseUnifiedDiff(patch);
  return (
    <div className="diff">
      {files.map((file, fileIndex) => (
        <section key={fileIndex} className="diff-file">
          {file.name && <h4 className="diff-name">{file.name}</h4>}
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
