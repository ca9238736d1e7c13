import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { api } from "../lib/api";
import { keys, refresh } from "../lib/queries";
import { fragments, href } from "../lib/routes";
import { EmptyState, LoadFailed, Loading, ReadFailed, RefreshFailed } from "../components/ui";
import { execApi } from "./api";
import { useDecisions } from "./Decisions";
import { age, feed, feedVerb, filterExecutions, readAllExecutions, statusLabel, tileMatches, type Tab, type Tile } from "./lists";
import type { ExecutionRecord } from "./model";

// Every execution (of one project when a project filter is set): the lists
// filter and the dashboard counts in memory, so they need all of them.
export function useExecutions(projectId?: string | null) {
  return useQuery({
    queryKey: keys.executions(projectId),
    queryFn: () =>
      readAllExecutions((offset, limit) => execApi.executionsPage({ project_id: projectId || null, offset, limit })),
    refetchInterval: refresh.executionsInterval,
    gcTime: refresh.executionsGcTime,
    // Switching the project filter keeps the rows in view until the new read lands.
    placeholderData: (previous) => previous,
  });
}

export function StatusBadge({ status, executionId }: { status: string; executionId?: string }) {
  const { waitingExecutions, loaded } = useDecisions();
  const pending = !loaded || executionId === undefined || waitingExecutions.has(executionId);
  return <span className={`status status-${status}`}>{statusLabel(status, pending)}</span>;
}

const TABS: { tab: Tab; label: string }[] = [
  { tab: "all", label: "All" },
  { tab: "active", label: "Active" },
  { tab: "done", label: "Done" },
  { tab: "fail", label: "Fail" },
];

export function ExecutionsList({ selectedId }: { selectedId?: string }) {
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const [tab, setTab] = useState<Tab>("all");
  const [projectId, setProjectId] = useState("");
  const [search, setSearch] = useState("");
  const executions = useExecutions(projectId || null);
  const list = executions.data ? filterExecutions(executions.data, tab, projectId, search) : [];
  return (
    <nav className="list-column" aria-label="Executions">
      <div className="list-head">
        <h2>Executions</h2>
        <a className="button primary" href={href(fragments.newExecution())}>
          New execution
        </a>
      </div>
      <div className="tabs" role="tablist" aria-label="Status">
        {TABS.map((t) => (
          <button
            key={t.tab}
            type="button"
            role="tab"
            className="tab-button"
            aria-selected={tab === t.tab}
            onClick={() => setTab(t.tab)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <select aria-label="Project filter" value={projectId} onChange={(e) => setProjectId(e.target.value)}>
        <option value="">All projects</option>
        {projects.data?.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      <input type="search" aria-label="Search titles" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
      {(executions.isPending || (executions.isPlaceholderData && list.length === 0)) && <Loading />}
      <ReadFailed reads={[executions]} />
      {executions.data && !executions.isPlaceholderData && list.length === 0 && <EmptyState>No executions.</EmptyState>}
      <ul className="item-list">
        {list.map((e) => (
          <li key={e.id}>
            <a href={href(fragments.execution(e.id))} aria-current={e.id === selectedId ? "page" : undefined}>
              <span className="item-title">{e.title || e.id.slice(0, 8)}</span>
              <span className="item-sub">
                <StatusBadge status={e.status} executionId={e.id} /> {age(e.updated_at, Date.now())}
              </span>
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

const TILES: { tile: Tile; label: string }[] = [
  { tile: "running", label: "Running" },
  { tile: "waiting", label: "Waiting" },
  { tile: "done24", label: "Done 24h" },
  { tile: "failed24", label: "Failed 24h" },
];

export function Dashboard() {
  const executions = useExecutions();
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const { waitingExecutions, setPanelOpen } = useDecisions();
  const [tile, setTile] = useState<Tile | null>(null);
  // Only a first load that fails has nothing to show: a failed refresh (the
  // server is away) keeps the tiles and the feed as they were loaded.
  if (executions.data === undefined) return executions.isError ? <LoadFailed error={executions.error} /> : <Loading />;
  const all: ExecutionRecord[] = executions.data;
  const stale = executions.isError && <RefreshFailed error={executions.error} />;
  if (all.length === 0)
    return (
      <section className="dashboard">
        {stale}
        <p className="empty">No executions yet</p>
        <p className="muted">Create your first execution to get started.</p>
        <a className="button primary" href={href(fragments.newExecution())}>
          New execution
        </a>
      </section>
    );
  const now = Date.now();
  const count = (t: Tile) => all.filter((e) => tileMatches(e, t, waitingExecutions, now)).length;
  const projectName = (id: string | null) => projects.data?.find((p) => p.id === id)?.name;
  return (
    <section className="dashboard" aria-label="Dashboard">
      {stale}
      <div className="tiles">
        {TILES.map(({ tile: t, label }) => {
          const n = count(t);
          return (
            <button
              key={t}
              type="button"
              className="tile card"
              aria-pressed={tile === t}
              onClick={() => {
                const next = tile === t ? null : t;
                setTile(next);
                if (next === "waiting" && n > 0) setPanelOpen(true);
              }}
            >
              <span className="count">{n}</span>
              <span>{label}</span>
            </button>
          );
        })}
      </div>
      <h2>Activity</h2>
      <ul className="rows activity">
        {feed(all, tile, waitingExecutions, now).map((e) => (
          <li key={e.id}>
            <a href={href(fragments.execution(e.id))}>{e.title || e.id.slice(0, 8)}</a> {feedVerb(e, waitingExecutions)}
            {projectName(e.project_id) && <span className="muted"> · {projectName(e.project_id)}</span>}
            <span className="muted"> · {age(e.updated_at, now)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
