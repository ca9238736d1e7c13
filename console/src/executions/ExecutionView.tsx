import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useIsFetching, useQuery, useQueryClient } from "@tanstack/react-query";
import { api, errorMessage } from "../lib/api";
import { invalidate, isTerminal, keys, refresh } from "../lib/queries";
import { fragments, navigate } from "../lib/routes";
import { parseEventViewMode, readString, storageKeys, writeString, type EventViewMode } from "../lib/storage";
import { addSearchTab, loadTabs, saveTabs } from "../lib/wikiTabs";
import type { Agent } from "../lib/types";
import { ChoiceDialog, LoadFailed, Loading, RefreshFailed } from "../components/ui";
import { execApi } from "./api";
import { buildChatRows, eventMatches, filterRows, latestTodos, withLiveRows, type ChatFilter, type ChatRow, type ChatContext } from "./chat";
import { ChatRowView, SessionLinksContext, TodoList, type SessionLinks } from "./ChatRows";
import { Composer } from "./Composer";
import { QuestionForm, useDecisions } from "./Decisions";
import { mergeEvents, resumedSince, usageFromEvents, type Usage } from "./live";
import type { ExecutionLive } from "./useExecutionLive";
import { buildTree, endedSummary, sessionLabel, type TreeNode } from "./lists";
import { StatusBadge } from "./Lists";
import type { ExecutionRecord, SessionRecord, StoredEvent } from "./model";
import { rerunFragment } from "./NewExecution";
import { useExecutionLive } from "./useExecutionLive";
import { ScrollerContext, VirtualRows, type ScrollPane } from "./VirtualRows";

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
  // A failed refresh (the server is away) keeps what was loaded on screen;
  // only a first load that fails has nothing to show.
  if (detail.data === undefined) return <LoadFailed error={detail.error} />;
  return (
    <ExecutionBody
      key={executionId}
      execution={detail.data.execution}
      sessions={detail.data.sessions}
      refreshError={detail.isError ? detail.error : null}
    />
  );
}

type SessionAction = { kind: "cancel" | "complete"; session: SessionRecord };

function ExecutionBody({
  execution,
  sessions,
  refreshError,
}: {
  execution: ExecutionRecord;
  sessions: SessionRecord[];
  refreshError: unknown;
}) {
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
  const [sessionAction, setSessionAction] = useState<SessionAction | null>(null);
  const [toasts, toast] = useToasts();
  const { pending } = useDecisions();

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
  // The log's rows are rebuilt only when an event arrives or the filter changes.
  const streamedAllCount = live.streamedAll().length;
  const logEvents = useMemo(
    () => {
      if (mode !== "log") return [];
      const all = mergeEvents(executionEvents.data, live.streamedAll());
      return filter === "all" ? all : all.filter((e) => eventMatches(e, filter));
    },
    [mode, executionEvents.data, streamedAllCount, filter],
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

  const shownRows = useMemo(() => filterRows(rows, filter), [rows, filter]);

  const platform = selected ? agentById.get(selected.agent_id)?.agent_type : undefined;
  const usage: Usage | null =
    platform === "claude_sdk" && selected
      ? terminal
        ? usageFromEvents(events)
        : (live.live(selected.id)?.usage ?? usageFromEvents(events))
      : null;

  const question = pending.find((d) => d.executionId === execution.id);
  const answered = useAnswerBanner(question?.sessionId, terminal, live);
  const active = execution.status === "working" || execution.status === "input-required";
  const rootFailedRecoverable =
    execution.status === "failed" && root?.status === "failed" && !!root.agent_session_id;

  // Children of one agent differ only by their names; a new session has none
  // until the list is read again, hence the session count in the key.
  const names = useQuery({
    queryKey: ["session-names", execution.id, sessions.length],
    queryFn: () => execApi.sessionNames(execution.id),
    staleTime: Infinity,
    placeholderData: (previous) => previous,
  });
  const ownName = useMemo(() => {
    const map = new Map<string, string>();
    for (const n of names.data ?? []) {
      const last = n.hierarchical_name.split("/").pop();
      if (last) map.set(n.session_id, last);
    }
    return map;
  }, [names.data]);
  const sessionName = (s: SessionRecord) => sessionLabel(s, root?.id, ownName.get(s.id), agentName(s.agent_id));
  const links: SessionLinks = useMemo(
    () => ({
      select: (id) => {
        setSelectedId(id);
        if (mode === "diff") setMode("chat");
      },
      nameOf: (id) => ownName.get(id),
      labelOf: (id) => {
        const s = sessionById.get(id);
        return s && sessionName(s);
      },
      has: (id) => sessionById.has(id),
    }),
    [sessionById, ownName, mode, agentById, root?.id],
  );
  const fetchingDetail = useIsFetching({ queryKey: keys.execution(execution.id) }) > 0;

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
          {/* Focusable by script: where focus goes when the control that had it
              goes, as Cancel and Complete do once the execution has ended. */}
          <h1 tabIndex={-1}>{execution.title || execution.id.slice(0, 8)}</h1>
          <StatusBadge status={execution.status} executionId={execution.id} />{" "}
          {!terminal && <StreamIndicator stream={live.stream} checking={fetchingDetail} />}
          {refreshError !== null && <RefreshFailed error={refreshError} />}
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
              primary: confirm === "complete",
              danger: confirm === "cancel",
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
      {sessionAction && (
        <ChoiceDialog
          title={sessionAction.kind === "cancel" ? "Cancel Session" : "Complete Session"}
          message={sessionActionMessage(sessionAction, sessionAction.session.id === root?.id, sessionName(sessionAction.session) ?? "")}
          onCancel={() => setSessionAction(null)}
          actions={[
            { label: "Keep Running", onClick: () => setSessionAction(null) },
            {
              label: sessionAction.kind === "cancel" ? "Cancel Session" : "Complete Session",
              primary: sessionAction.kind === "complete",
              danger: sessionAction.kind === "cancel",
              onClick: () => {
                const { kind, session } = sessionAction;
                setSessionAction(null);
                void run(async () => {
                  try {
                    await (kind === "cancel" ? execApi.cancelSession(session.id) : execApi.completeSession(session.id));
                  } catch (err) {
                    throw new Error(`Failed to ${kind} session: ${errorMessage(err, "")}`);
                  }
                }, "");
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
          sessionName={sessionName}
          onAction={setSessionAction}
          run={run}
        />
        <section className="events-pane" aria-label="Events">
          {answered.showing && !question && (
            <p className="ok answered-banner" role="status">
              Answers submitted. Waiting for agent to resume...
            </p>
          )}
          {question && (
            <div className="card question-banner">
              <QuestionForm key={question.key} decision={question} onSubmitted={() => answered.mark(question.sessionId)} />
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
            {selected && <span className="muted">Session: {sessionName(selected)}</span>}
            <UsageLine usage={usage} />
          </div>
          {mode === "chat" && <TodoPanel rows={rows} />}
          <SessionLinksContext.Provider value={links}>
            <FollowingPane follow={mode !== "diff"} resetKey={`${mode}:${selected?.id ?? ""}`}>
              {mode === "log" && (
                <EventLog
                  events={logEvents}
                  sessionName={(sid) => (sid ? agentName(sessionById.get(sid)?.agent_id) : "execution")}
                />
              )}
              {mode === "chat" && selected && (
                <>
                  {sessionEvents.data === undefined && sessionEvents.isError && <LoadFailed error={sessionEvents.error} />}
                  <ChatList rows={shownRows} />
                </>
              )}
              {mode === "diff" && selected && (
                <Suspense fallback={<Loading />}>
                  <DiffPane sessionId={selected.id} terminal={terminal} />
                </Suspense>
              )}
            </FollowingPane>
          </SessionLinksContext.Provider>
          {mode === "chat" && selected && <Composer session={selected} />}
        </section>
      </div>
    </article>
  );
}

function sessionActionMessage(action: SessionAction, isRoot: boolean, name: string): string {
  if (isRoot) {
    return action.kind === "cancel"
      ? "Cancel the lead session? This cancels the whole execution: every session in it will be stopped."
      : "Complete the lead session? This completes the whole execution: every session in it will be stopped. This cannot be undone.";
  }
  return action.kind === "cancel"
    ? `Cancel session ${name}? It and the sessions it delegated to will be stopped.`
    : `Complete session ${name}? It and the sessions it delegated to will be stopped; its parent is told.`;
}

// "Live", "Reconnecting..." or "Disconnected" with "Retry". A stream the
// server closed for good may only mean that the execution ended: while the
// execution is read again to find out, nothing is claimed.
function StreamIndicator({ stream, checking }: { stream: ExecutionLive["stream"]; checking: boolean }) {
  if (stream.status === "ended" && checking) return null;
  const down = stream.status === "disconnected" || stream.status === "ended";
  return (
    <span className={`stream stream-${down ? "disconnected" : stream.status}`} role="status">
      {stream.status === "live" ? "Live" : stream.status === "reconnecting" ? "Reconnecting..." : "Disconnected"}
      {down && (
        <button type="button" onClick={stream.retry}>
          Retry
        </button>
      )}
    </span>
  );
}

// The banner after an answer stays until the agent shows that it resumed,
// not merely until the answer moves the session to "working".
function useAnswerBanner(questionSessionId: string | undefined, terminal: boolean, live: ExecutionLive) {
  const [answered, setAnswered] = useState<{ sessionId: string; since: number } | null>(null);
  const sessionId = answered?.sessionId ?? questionSessionId;
  const events = useQuery({
    queryKey: keys.sessionEvents(sessionId ?? ""),
    queryFn: () => execApi.sessionEvents(sessionId as string),
    enabled: !!sessionId,
    refetchInterval: refresh.sessionEvents(terminal, live.stream.live),
  });
  const known = useMemo(
    () => (sessionId ? mergeEvents(events.data, live.streamed(sessionId)) : []),
    [events.data, sessionId, live.version],
  );
  // While the question is open, the newest event seen: what comes after it
  // is the answer and the agent's reply to it.
  const lastSeen = useRef(0);
  if (!answered && known.length > 0) lastSeen.current = known[known.length - 1].id;
  const resumed = answered !== null && resumedSince(known, answered.since, live.live(answered.sessionId));
  useEffect(() => {
    if (resumed || terminal) setAnswered(null);
  }, [resumed, terminal]);
  const mark = useCallback((id: string) => setAnswered({ sessionId: id, since: lastSeen.current }), []);
  return { showing: answered !== null && !resumed && !terminal, mark };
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

// The newest to-do list sits above the scrolling rows, never over them.
function TodoPanel({ rows }: { rows: ChatRow[] }) {
  const [open, setOpen] = useState(true);
  const todos = latestTodos(rows);
  if (!todos) return null;
  const done = todos.filter((t) => t.status === "completed").length;
  return (
    <details className="todo-panel card" open={open} onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary className="muted">
        To-do {done}/{todos.length}
      </summary>
      <TodoList todos={todos} />
    </details>
  );
}

const chatKey = (row: ChatRow) => row.key;
const chatKind = (row: ChatRow) => row.kind;
const chatRow = (row: ChatRow) => <ChatRowView row={row} />;

function ChatList({ rows }: { rows: ChatRow[] }) {
  if (rows.length === 0)
    return (
      <div className="chat" aria-label="Chat">
        <p className="empty">No messages yet.</p>
      </div>
    );
  return (
    <VirtualRows
      items={rows}
      keyOf={chatKey}
      kindOf={chatKind}
      estimate={48}
      render={chatRow}
      className="chat"
      itemClassName="chat-row"
      label="Chat"
    />
  );
}

// Within a pixel or two of the end counts as the end (zoom rounds offsets).
const AT_END_SLACK = 24;

// The only part of the view that scrolls. While the reader is at the end it
// follows new output; once they move it up (a wheel, a key, a search or a card
// brought into view) it stays put and offers a way back.
function FollowingPane({ follow, resetKey, children }: { follow: boolean; resetKey: string; children: ReactNode }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  // Where the pane was when last looked at or moved by its own code. Output
  // that grows the content, a pane that changes height and rows replaced in
  // place never move the offset up, short of clamping it to the end: a move
  // up from here that the pane and its rows did not make is the reader's.
  const lastTop = useRef(0);
  const [behind, setBehind] = useState(false);
  const pane: ScrollPane = useMemo(() => {
    const look = () => {
      const el = scroller.current;
      if (!el) return;
      const top = el.scrollTop;
      if (el.scrollHeight - top - el.clientHeight <= AT_END_SLACK) atEnd.current = true;
      else if (top < lastTop.current - 1) atEnd.current = false;
      lastTop.current = top;
    };
    return {
      element: scroller,
      following: () => {
        look();
        return follow && atEnd.current;
      },
      moved: () => {
        if (scroller.current) lastTop.current = scroller.current.scrollTop;
      },
    };
  }, [follow]);

  useEffect(() => {
    const el = scroller.current;
    const inner = content.current;
    if (!el || !inner) return undefined;
    atEnd.current = follow;
    setBehind(false);
    el.scrollTop = follow ? el.scrollHeight : 0;
    pane.moved();
    // The scroll event of the pane's own jump arrives a frame late, when more
    // output may already have grown the content below it; it reads as no move.
    const onScroll = () => {
      const following = pane.following();
      setBehind(follow && !following);
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    // Content grows with new rows and also after it rendered (markdown and
    // images load late), so size changes, not renders, drive the following.
    const observer = new ResizeObserver(() => {
      if (!pane.following()) return;
      el.scrollTop = el.scrollHeight;
      pane.moved();
    });
    observer.observe(inner);
    observer.observe(el);
    return () => {
      el.removeEventListener("scroll", onScroll);
      observer.disconnect();
    };
  }, [follow, resetKey, pane]);

  return (
    <div className="event-scroll-wrap">
      <div className="event-scroll" ref={scroller} data-testid="event-scroll">
        <div ref={content}>
          <ScrollerContext.Provider value={pane}>{children}</ScrollerContext.Provider>
        </div>
      </div>
      {behind && (
        <button
          type="button"
          className="jump-latest"
          onClick={() => {
            const el = scroller.current;
            if (!el) return;
            atEnd.current = true;
            el.scrollTop = el.scrollHeight;
            pane.moved();
            setBehind(false);
          }}
        >
          ↓ Jump to latest
        </button>
      )}
    </div>
  );
}

const eventKey = (e: StoredEvent) => e.id;
const eventKind = (e: StoredEvent) => e.event_type;

function EventLog({ events, sessionName }: { events: StoredEvent[]; sessionName: (sid: string | null) => string | undefined }) {
  if (events.length === 0) return <p className="empty">No events.</p>;
  return (
    <VirtualRows
      items={events}
      keyOf={eventKey}
      kindOf={eventKind}
      estimate={64}
      as="ol"
      itemAs="li"
      className="event-log"
      label="Event log"
      render={(e) => (
        <>
          <span className="mono muted">#{e.id}</span> <span className="badge">{e.event_type}</span>{" "}
          <span className="muted">{sessionName(e.session_id)}</span>
          <pre className="prose-pre">{JSON.stringify(e.payload)}</pre>
        </>
      )}
    />
  );
}

interface TreeProps {
  rootId: string | undefined;
  selectedId: string | undefined;
  onSelect: (id: string) => void;
  agentName: (id: string | undefined) => string | undefined;
  sessionName: (s: SessionRecord) => string | undefined;
  onAction: (action: SessionAction) => void;
  run: (work: () => Promise<unknown>, failure: string) => Promise<void>;
}

function TreeItem({ node: n, depth, props }: { node: TreeNode; depth: number; props: TreeProps }) {
  const { selectedId, onSelect, sessionName, onAction, run } = props;
  const [showEnded, setShowEnded] = useState(false);
  const s = n.session;
  const name = sessionName(s);
  const recover = () =>
    run(async () => {
      try {
        await execApi.recover(s.id);
      } catch (err) {
        throw new Error(`Failed to recover session: ${errorMessage(err, "")}`);
      }
    }, "");
  return (
    <li>
      {/* Takes focus when its Cancel or Complete button goes with the session's end. */}
      <div className={`tree-row${s.id === selectedId ? " selected" : ""}`} style={{ paddingLeft: depth * 12 }} tabIndex={-1}>
        <button type="button" className="list-button" aria-current={s.id === selectedId ? "true" : undefined} onClick={() => onSelect(s.id)}>
          {name}
        </button>
        <span className={`status status-${s.status}`}>{s.status}</span>
        {!isTerminal(s.status) && (
          <>
            <button type="button" title="Cancel session" aria-label={`Cancel session ${name}`} onClick={() => onAction({ kind: "cancel", session: s })}>
              ✕
            </button>
            {s.status === "input-required" && (
              <button type="button" title="Complete session" aria-label={`Complete session ${name}`} onClick={() => onAction({ kind: "complete", session: s })}>
                ✓
              </button>
            )}
          </>
        )}
        {s.status === "failed" && s.agent_session_id && (
          <button type="button" title="Recover session" aria-label={`Recover session ${name}`} onClick={recover}>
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
      {root?.worktree_path && (
        <p className="mono muted worktree-path" title={root.worktree_path}>
          {root.worktree_path}
        </p>
      )}
      {worktree.data?.exists && worktree.data.branch && <p className="mono muted worktree-path">⎇ {worktree.data.branch}</p>}
      <ul>
        {tree.map((n) => (
          <TreeItem key={n.session.id} node={n} depth={0} props={treeProps} />
        ))}
      </ul>
    </nav>
  );
}
