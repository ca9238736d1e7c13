import type { WikiPage, WikiRevisionSummary } from "../lib/types";

export interface HistoryRow {
  revision: number;
  title: string;
  current: boolean;
  // The save that made this revision: its time, summary and author.
  time?: string;
  summary?: string;
  author?: string;
}

// The archive row of revision n holds n's title and body but the summary,
// author and time of the save that replaced it (the one that made n + 1).
// Each revision is shown with the save that made it; the first one was a
// creation, which keeps no summary.
export function revisionHistory(
  page: Pick<WikiPage, "title" | "revision_number" | "created_at" | "created_by">,
  archive: readonly WikiRevisionSummary[],
): HistoryRow[] {
  const byNumber = new Map(archive.map((r) => [r.revision_number, r]));
  const madeBy = (revision: number): Pick<HistoryRow, "time" | "summary" | "author"> => {
    if (revision === 1) return { time: page.created_at, author: page.created_by };
    const replaced = byNumber.get(revision - 1);
    return replaced ? { time: replaced.created_at, summary: replaced.summary, author: replaced.created_by } : {};
  };
  const rows: HistoryRow[] = [
    { revision: page.revision_number, title: page.title, current: true, ...madeBy(page.revision_number) },
  ];
  for (const r of [...archive].sort((a, b) => b.revision_number - a.revision_number)) {
    if (r.revision_number >= page.revision_number) continue;
    rows.push({ revision: r.revision_number, title: r.title, current: false, ...madeBy(r.revision_number) });
  }
  return rows;
}
