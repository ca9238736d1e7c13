import { lazy, Suspense, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { errorMessage } from "../lib/api";
import { keys, refresh } from "../lib/queries";
import { execApi, type DiffResult } from "./api";
import { diffErrorText, diffSummary } from "./lists";

const DiffView = lazy(() => import("../markdown/DiffView"));

// The worktree diff of one session; loaded only when the diff view is opened.
export default function DiffPane({ sessionId, terminal }: { sessionId: string; terminal: boolean }) {
  const [base, setBase] = useState("");
  const diff = useQuery({
    queryKey: keys.sessionDiff(sessionId, base || null),
    queryFn: () => execApi.diff<DiffResult>(sessionId, base || undefined),
    staleTime: refresh.diffStaleTime,
    refetchInterval: refresh.diff(terminal),
    retry: refresh.diffRetry,
  });
  // The commit list of the unfiltered diff stays offered whatever base is chosen.
  const commits = useQuery({
    queryKey: keys.sessionDiff(sessionId, null),
    queryFn: () => execApi.diff<DiffResult>(sessionId),
    staleTime: refresh.diffStaleTime,
    retry: refresh.diffRetry,
  });
  const commitList = commits.data?.commits ?? diff.data?.commits ?? [];
  const selector = (
    <label className="field inline">
      <span className="field-label">Base</span>
      <select aria-label="Diff base" value={base} onChange={(e) => setBase(e.target.value)}>
        <option value="">All changes</option>
        {commitList.map((c) => (
          <option key={c.sha} value={c.sha}>
            {c.sha.slice(0, 7)} {c.message}
          </option>
        ))}
        <option value="HEAD">HEAD (uncommitted)</option>
      </select>
    </label>
  );
  if (diff.isPending) return <p className="muted">Loading diff...</p>;
  if (diff.isError) return <p className="muted">{diffErrorText(errorMessage(diff.error, ""))}</p>;
  const d = diff.data;
  if (d.truncated) {
    return (
      <div className="diff-pane">
        {selector}
        <p className="warning">
          Diff too large to display {diffSummary(d.summary.files_changed, d.summary.insertions, d.summary.deletions)}
        </p>
        <ul className="rows">
          {commitList.map((c) => (
            <li key={c.sha}>
              <span className="mono">{c.sha.slice(0, 7)}</span> {c.message}
            </li>
          ))}
        </ul>
      </div>
    );
  }
  if (!d.files || d.files.length === 0)
    return (
      <div className="diff-pane">
        {selector}
        <p className="empty">No changes detected</p>
      </div>
    );
  return (
    <div className="diff-pane">
      {selector}
      <ul className="rows diff-files">
        {d.files.map((f) => (
          <li key={f.path}>
            <span className={`diff-status diff-status-${f.status}`}>{f.status}</span> <span className="mono">{f.path}</span>{" "}
            <span className="ok">+{f.insertions}</span> <span className="error-text">-{f.deletions}</span>
          </li>
        ))}
      </ul>
      <Suspense fallback={<pre>{d.patch}</pre>}>
        <DiffView patch={d.patch ?? ""} />
      </Suspense>
    </div>
  );
}
