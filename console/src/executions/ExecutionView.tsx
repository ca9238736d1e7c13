import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { api, errorMessage } from "../lib/api";
import { invalidate, isTerminal, keys, refresh } from "../lib/queries";
import { fragments, navigate } from "../lib/routes";
import { parseEventViewMode, readString, storageKeys, writeString, type EventViewMode } from "../lib/storage";
import { addSearchTab, loadTabs, saveTabs } from "../lib/wikiTabs";
import type { Agent } from "../lib/types";
import { ChoiceDialog, LoadFailed, Loading } from "../components/ui";
import { execApi } from "./api";
import { buildChatRows, eventMatches, filterRows, latestTodos, withLiveRows, type ChatFilter, type ChatRow, type ChatContext } from "./chat";
import { ChatRowView, TodoList } from "./ChatRows";
import { Composer } from "./Composer";
import { QuestionForm, useDecisions } from "./Decisions";
import { mergeEvents, usageFromEvents, type Usage } from "./live";
import { buildTree, endedSummary, type TreeNode } from "./lists";
import { StatusBadge } from "./Lists";
import type { ExecutionRecord, SessionRecord, StoredEvent } from "./model";
import { rerunFragment } from "./NewExecution";
import { useExecutionLive } from "./useExecutionLive";

const DiffPane = lazy(() => import("./DiffPane"));

function viewFromFragment(): EventViewMode | null {
  const query = window.location.hash.split("?")[1];
  if (!query) return null;
  const v = new URLSearchParams(query).get("view");
  return v === "chat" || v === "diff" ? v : v === null ? null : "log";
}

// The chosen view is remembered and shown in the fragment without a new history entry.
function useViewMode(executionId: string): [EventViewMode, (m: EventViewMode) => void] {
  const [mode, setMode] = useState<EventViewMode>(
    () => viewFromFragment() ?? parseEventViewMode(readString(storageKeys.eventViewMode)),
  );
  useEffect(() => {
    const path = fragments.execution(executionId);
    const fragment = mode === "log" ? `#/${path}` : `#/${path}?view=${mode}`;
    if (window.location.hash !== fragment) window.history.replaceState(null, "", fragment);
  }, [mode, executionId]);
  return [
    mode,
    (m) => {
      writeString(storageKeys.eventViewMode, m);
      setMode(m);
    },
  ];
}

function useToasts(): [string[], (text: string) => void] {
  const [toasts, setToasts] = useState<string[]>([]);
  const push = (text: string) => {
    setToasts((t) => [...t, text]);
    window.setTimeout(() => setToasts((t) => t.slice(1)), 6000);
  };
  return [toasts, push];
}

export function ExecutionView({ executionId }: { executionId: string }) {
  const detail = useQuery({
    queryKey: keys.execution(executionId),
    queryFn: () => execApi.execution(executionId),
    refetchInterval: (q) => refresh.execution(q.state.data?.execution.status),
  });
  if (detail.isPending) return <Loading />;
  if (detail.isError) return <LoadFailed error={detail.error} />;
  return <ExecutionBody key={executionId} execution={detail.data.execution} sessions={detail.data.sessions} />;
}

function ExecutionBody({ execution, sessions }: { execution: ExecutionRecord; sessions: SessionRecord[] }) {
  const client = useQueryClient();
  const terminal = isTerminal(execution.status);
  const live = useExecutionLive(execution.id, terminal);
  const agents = useQuery({ queryKey: keys.agents(), queryFn: api.agents });
  const root = sessions.find((s) => s.parent_session_id === null) ?? sessions[0];
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const selected = sessions.find((s) => s.id === selectedId) ?? root;
  const [mode, setMode] = useViewMode(execution.id);
  const [filter, setFilter] = useState<ChatFilter>("all");
  const [confirm, setConfirm] = useState<"cancel" | "complete" | null>(null);
  const [toasts, toast] = useToasts();
  const [answered, setAnswered] = useState(false);
  const { pending } = useDecisions();
  // The banner covers the wait between an answer and the agent's next turn.
  useEffect(() => {
    if (execution.status !== "input-required") setAnswered(false);
  }, [execution.status]);

  const agentById = useMemo(() => new Map((agents.data ?? []).map((a: Agent) => [a.id, a])), [agents.data]);
  const sessionById = useMemo(() => new Map(sessions.map((s) => [s.id, s])), [sessions]);
  const agentName = (id: string | undefined) => (id ? (agentById.get(id)?.name ?? id.slice(0, 8)) : undefined);

  const sessionEvents = useQuery({
    queryKey: keys.sessionEvents(selected?.id ?? ""),
    queryFn: () => execApi.sessionEvents(selected!.id),
    enabled: !!selected,
    refetchInterval: refresh.sessionEvents(terminal, live.stream.live),
  });
  const executionEvents = useQuery({
    queryKey: ["execution-events", execution.id],
    queryFn: () => execApi.executionEvents(execution.id),
    enabled: mode === "log",
    refetchInterval: refresh.sessionEvents(terminal, live.stream.live),
  });

  // Streamed lists only grow, so their length tells when the stored rows must
  // be rebuilt; transient output alone only touches the live rows.
  const streamedCount = selected ? live.streamed(selected.id).length : 0;
  const events: StoredEvent[] = useMemo(
    () => (selected ? mergeEvents(sessionEvents.data, live.streamed(selected.id)) : []),
    [sessionEvents.data, streamedCount, selected?.id],
  );
  const ctx: ChatContext = useMemo(
    () => ({
      platformOf: (id) => (id ? agentById.get(id)?.agent_type : undefined),
      sessionAgentName: (id) => (id ? agentName(sessionById.get(id)?.agent_id) : undefined),
      agentIdOfSession: (sid) => (sid ? sessionById.get(sid)?.agent_id : undefined),
    }),
    [agentById, sessionById],
  );
  const storedRows = useMemo(() => buildChatRows(events, ctx), [events, ctx]);
  const rows: ChatRow[] = useMemo(() => {
    if (!selected) return [];
    return withLiveRows(storedRows, terminal ? undefined : live.live(selected.id), selected.status);
  }, [storedRows, live.version, selected?.status, terminal]);

  const platform = selected ? agentById.get(selected.agent_id)?.agent_type : undefined;
  const usage: Usage | null =
    platform === "claude_sdk" && selected
      ? terminal
        ? usageFromEvents(events)
        : (live.live(selected.id)?.usage ?? usageFromEvents(events))
      : null;

  const question = pending.find((d) => d.executionId === execution.id);
  const active = execution.status === "working" || execution.status === "input-required";
  const rootFailedRecoverable =
    execution.status === "failed" && root?.status === "failed" && !!root.agent_session_id;

  const refreshAll = () => invalidate(client, keys.execution(execution.id), ["executions"], keys.inputRequired());
  const run = async (work: () => Promise<unknown>, failure: string) => {
    try {
      await work();
    } catch (err) {
      toast(errorMessage(err, failure));
    }
    await refreshAll();
  };

  return (
    <article className="execution-view">
      <header className="detail-head">
        <div>
          <h1>{execution.title || execution.id.slice(0, 8)}</h1>
          <StatusBadge status={execution.status} executionId={execution.id} />{" "}
          {!terminal && (
            <span className={`stream stream-${live.stream.status}`} role="status">
              {live.stream.status === "live" ? "Live" : live.stream.status === "reconnecting" ? "Reconnecting..." : "Disconnected"}
              {live.stream.status === "disconnected" && (
                <button type="button" onClick={live.stream.retry}>
                  Retry
                </button>
              )}
            </span>
          )}
        </div>
        <div className="actions">
          {active && (
            <>
              <button type="button" className="danger" onClick={() => setConfirm("cancel")}>
                Cancel
              </button>
              <button type="button" onClick={() => setConfirm("complete")}>
                Complete
              </button>
            </>
          )}
          {rootFailedRecoverable && (
            <button type="button" onClick={() => run(() => execApi.recover(root.id), "Recovery failed")}>
              Attempt Recovery
            </button>
          )}
          {terminal && (
            <a className="button" href={`#/${rerunFragment(execution.id)}`}>
              Re-run
            </a>
          )}
          {execution.project_id && (
            <button
              type="button"
              onClick={() => {
                saveTabs(addSearchTab(loadTabs(), execution.project_id as string));
                navigate(fragments.wiki());
              }}
            >
              Wiki
            </button>
          )}
        </div>
      </header>
      {confirm && (
        <ChoiceDialog
          title={confirm === "cancel" ? "Cancel Execution" : "Complete Execution"}
          message={
            confirm === "cancel"
              ? "Cancel this execution? The agent will be stopped."
              : "Mark this execution as complete? All active sessions will be stopped. This cannot be undone."
          }
          onCancel={() => setConfirm(null)}
          actions={[
            { label: "Keep Running", onClick: () => setConfirm(null) },
            {
              label: confirm === "cancel" ? "Cancel Execution" : "Complete Execution",
              primary: true,
              onClick: () => {
                const which = confirm;
                setConfirm(null);
                void run(
                  () => (which === "cancel" ? execApi.cancel(execution.id) : execApi.complete(execution.id)),
                  which === "cancel" ? "Failed to cancel" : "Failed to complete",
                );
              },
            },
          ]}
        />
      )}
      <div className="toasts" aria-live="polite">
        {toasts.map((t, i) => (
          <p key={i} className="error" role="alert">
            {t}
          </p>
        ))}
      </div>
      <div className="execution-layout">
        <SessionTree
          execution={execution}
          sessions={sessions}
          root={root}
          selectedId={selected?.id}
          onSelect={setSelectedId}
          agentName={agentName}
          run={run}
        />
        <section className="events-pane" aria-label="Events">
          {answered && !question && execution.status === "input-required" && (
            <p className="ok" role="status">
              Answers submitted. Waiting for agent to resume...
            </p>
          )}
          {question && (
            <div className="card question-banner">
              <QuestionForm key={question.key} decision={question} onSubmitted={() => setAnswered(true)} />
            </div>
          )}
          <div className="event-toolbar">
            <div className="tabs" role="tablist" aria-label="View">
              {(["log", "chat", "diff"] as const).map((m) => (
                <button key={m} type="button" role="tab" className="tab-button" aria-selected={mode === m} onClick={() => setMode(m)}>
                  {m === "log" ? "Log" : m === "chat" ? "Chat" : "Diff"}
                </button>
              ))}
            </div>
            {mode !== "diff" && (
              <div className="tabs" role="tablist" aria-label="Filter">
                {(["all", "messages", "tools", "errors", "status"] as const).map((f) => (
                  <button key={f} type="button" role="tab" className="tab-button" aria-selected={filter === f} onClick={() => setFilter(f)}>
                    {f[0].toUpperCase() + f.slice(1)}
                  </button>
                ))}
              </div>
            )}
            {selected && <span className="muted">Session: {agentName(selected.agent_id)}</span>}
            <UsageLine usage={usage} />
          </div>
          {mode === "log" && (
            <EventLog
              events={mergeEvents(executionEvents.data, live.streamedAll()).filter((e) => eventMatches(e, filter))}
              sessionName={(sid) => (sid ? agentName(sessionById.get(sid)?.agent_id) : "execution")}
            />
          )}
          {mode === "chat" && selected && (
            <>
              {sessionEvents.isError && <LoadFailed error={sessionEvents.error} />}
              <ChatList rows={filterRows(rows, filter)} />
              <Composer session={selected} />
            </>
          )}
          {mode === "diff" && selected && (
            <Suspense fallback={<Loading />}>
              <DiffPane sessionId={selected.id} terminal={terminal} />
            </Suspense>
          )}
        </section>
      </div>
    </article>
  );
}

function UsageLine({ usage }: { usage: Usage | null }) {
  if (!usage) return <span className="muted usage">Context tracking unavailable for this SDK</span>;
  const fmt = (n: number | undefined) => (n === undefined ? "–" : n.toLocaleString());
  return (
    <span className="muted usage">
      in {fmt(usage.inputTokens)} · out {fmt(usage.outputTokens)}
      {usage.contextWindow !== undefined && ` · window ${fmt(usage.contextWindow)}`}
      {usage.compactions > 0 && ` · ${usage.compactions} compactions`}
    </span>
  );
}

function ChatList({ rows }: { rows: ChatRow[] }) {
  const todos = latestTodos(rows);
  return (
    <div className="chat" aria-label="Chat">
      {todos && (
        <aside className="todo-panel card">
          <TodoList todos={todos} />
        </aside>
      )}
      {rows.length === 0 && <p className="empty">No messages yet.</p>}
      {rows.map((row) => (
        <ChatRowView key={row.key} row={row} />
      ))}
    </div>
  );
}

function EventLog({ events, sessionName }: { events: StoredEvent[]; sessionName: (sid: string | null) => string | undefined }) {
  if (events.length === 0) return <p className="empty">No events.</p>;
  return (
    <ol className="event-log" aria-label="Event log">
      {events.map((e) => (
        <li key={e.id}>
          <span className="mono muted">#{e.id}</span> <span className="badge">{e.event_type}</span>{" "}
          <span className="muted">{sessionName(e.session_id)}</span>
          <pre className="prose-pre">{JSON.stringify(e.payload)}</pre>
        </li>
      ))}
    </ol>
  );
}

interface TreeProps {
  rootId: string | undefined;
  selectedId: string | undefined;
  onSelect: (id: string) => void;
  agentName: (id: string | undefined) => string | undefined;
  run: (work: () => Promise<unknown>, failure: string) => Promise<void>;
}

function TreeItem({ node: n, depth, props }: { node: TreeNode; depth: number; props: TreeProps }) {
  const { rootId, selectedId, onSelect, agentName, run } = props;
  const [showEnded, setShowEnded] = useState(false);
  const s = n.session;
  const name = agentName(s.agent_id);
  const act = (work: () => Promise<unknown>, what: string) =>
    run(async () => {
      try {
        await work();
      } catch (err) {
        throw new Error(`Failed to ${what} session: ${errorMessage(err, "")}`);
      }
    }, "");
  return (
    <li>
      <div className={`tree-row${s.id === selectedId ? " selected" : ""}`} style={{ paddingLeft: depth * 12 }}>
        <button type="button" className="list-button" aria-current={s.id === selectedId ? "true" : undefined} onClick={() => onSelect(s.id)}>
          {s.id === rootId ? `Lead (${name})` : name}
        </button>
        <span className={`status status-${s.status}`}>{s.status}</span>
        {!isTerminal(s.status) && (
          <>
            <button type="button" title="Cancel session" aria-label={`Cancel session ${name}`} onClick={() => act(() => execApi.cancelSession(s.id), "cancel")}>
              ✕
            </button>
            <button type="button" title="Complete session" aria-label={`Complete session ${name}`} onClick={() => act(() => execApi.completeSession(s.id), "complete")}>
              ✓
            </button>
          </>
        )}
        {s.status === "failed" && s.agent_session_id && (
          <button type="button" title="Recover session" aria-label={`Recover session ${name}`} onClick={() => act(() => execApi.recover(s.id), "recover")}>
            ↻
          </button>
        )}
      </div>
      {(n.active.length > 0 || n.ended.length > 0) && (
        <ul>
          {n.active.map((c) => (
            <TreeItem key={c.session.id} node={c} depth={depth + 1} props={props} />
          ))}
          {n.ended.length > 0 && (
            <li>
              <button
                type="button"
                className="list-button muted"
                style={{ paddingLeft: (depth + 1) * 12 }}
                aria-expanded={showEnded}
                onClick={() => setShowEnded(!showEnded)}
              >
                {showEnded ? "▾" : "▸"} {endedSummary(n.ended)}
              </button>
              {showEnded && (
                <ul>
                  {n.ended.map((c) => (
                    <TreeItem key={c.session.id} node={c} depth={depth + 1} props={props} />
                  ))}
                </ul>
              )}
            </li>
          )}
        </ul>
      )}
    </li>
  );
}

function SessionTree({
  execution,
  sessions,
  root,
  ...props
}: {
  execution: ExecutionRecord;
  sessions: SessionRecord[];
  root: SessionRecord | undefined;
} & Omit<TreeProps, "rootId">) {
  const worktree = useQuery({
    queryKey: ["session-worktree", root?.id ?? ""],
    queryFn: () => execApi.worktree(root!.id),
    enabled: !!root?.worktree_path,
    retry: false,
  });
  const tree = useMemo(() => buildTree(sessions), [sessions]);
  const treeProps: TreeProps = { ...props, rootId: root?.id };
  return (
    <nav className="session-tree" aria-label="Sessions">
      <p className="muted">
        {props.agentName(root?.agent_id)} · D:{execution.max_depth ?? "–"} W:{execution.max_width ?? "–"}
      </p>
      {root?.worktree_path && <p className="mono muted">{root.worktree_path}</p>}
      {worktree.data?.exists && worktree.data.branch && <p className="mono muted">⎇ {worktree.data.branch}</p>}
      <ul>
        {tree.map((n) => (
          <TreeItem key={n.session.id} node={n} depth={0} props={treeProps} />
        ))}
      </ul>
    </nav>
  );
}
