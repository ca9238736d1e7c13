import { createContext, useContext, useId, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { api, errorMessage } from "../lib/api";
import { keys, refresh } from "../lib/queries";
import { fragments, href, navigate } from "../lib/routes";
import { readBool, readJson, storageKeys, writeBool, writeString } from "../lib/storage";
import { execApi } from "./api";
import "./executions.css";
import { age } from "./lists";
import {
  batchesToNotify,
  batchKey,
  composeAnswer,
  decisionsBadgeText,
  notificationText,
  pendingQuestions,
  rememberNotified,
  type Answer,
  type Question,
} from "./questions";

export interface PendingDecision {
  key: string;
  sessionId: string;
  executionId: string;
  executionTitle: string | null;
  agentName: string;
  projectName: string | null;
  batchId: string;
  questions: Question[];
  createdAt: string;
}

interface DecisionsState {
  pending: PendingDecision[];
  // Executions with an open question (for "Awaiting Input" against "Turn Complete").
  waitingExecutions: ReadonlySet<string>;
  loaded: boolean;
  panelOpen: boolean;
  setPanelOpen: (open: boolean) => void;
  submit: (d: { sessionId: string; batchId: string }, text: string) => Promise<void>;
  isSubmitting: (key: string) => boolean;
  // The rail's switch, where focus goes back when the panel closes.
  toggleRef: RefObject<HTMLButtonElement | null>;
}

const Context = createContext<DecisionsState | null>(null);

export function useDecisions(): DecisionsState {
  const value = useContext(Context);
  if (!value) throw new Error("useDecisions outside DecisionsProvider");
  return value;
}

async function readPending(client: ReturnType<typeof useQueryClient>): Promise<PendingDecision[]> {
  const sessions = await execApi.sessions("input-required");
  if (sessions.length === 0) return [];
  const [agents, projects] = await Promise.all([
    client.fetchQuery({ queryKey: keys.agents(), queryFn: api.agents, staleTime: 30000 }).catch(() => []),
    client.fetchQuery({ queryKey: keys.projects(), queryFn: api.projects, staleTime: 30000 }).catch(() => []),
  ]);
  const found = await Promise.all(
    sessions.map(async (s) => {
      const events = await client.fetchQuery({
        queryKey: keys.sessionEvents(s.id),
        queryFn: () => execApi.sessionEvents(s.id),
        staleTime: 2000,
      });
      const batch = pendingQuestions(events);
      if (!batch) return null;
      const detail = await client
        .fetchQuery({ queryKey: keys.execution(s.execution_id), queryFn: () => execApi.execution(s.execution_id), staleTime: 5000 })
        .catch(() => null);
      const projectId = detail?.execution.project_id ?? null;
      const decision: PendingDecision = {
        key: batchKey(s.id, batch.batchId),
        sessionId: s.id,
        executionId: s.execution_id,
        executionTitle: detail?.execution.title ?? null,
        agentName: agents.find((a) => a.id === s.agent_id)?.name ?? s.agent_id.slice(0, 8),
        projectName: projects.find((p) => p.id === projectId)?.name ?? null,
        batchId: batch.batchId,
        questions: batch.questions,
        createdAt: s.created_at,
      };
      return decision;
    }),
  );
  return found
    .filter((d): d is PendingDecision => d !== null)
    .sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt));
}

const isStringArray = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");

function notifyNew(decisions: PendingDecision[], previous: ReadonlySet<string>): void {
  if (!readBool(storageKeys.notificationsEnabled, false)) return;
  if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
  let notified = readJson(storageKeys.notifiedSessions, isStringArray) ?? [];
  for (const d of batchesToNotify(decisions, previous, notified)) {
    const { title, body } = notificationText(d.executionTitle, d.questions[0]?.question);
    const n = new Notification(title, { body });
    n.onclick = () => {
      window.focus();
      navigate(fragments.execution(d.executionId));
      n.close();
    };
    notified = rememberNotified(notified, d.key);
  }
  writeString(storageKeys.notifiedSessions, JSON.stringify(notified));
}

// Asked at the moment the operator answers; once granted it stays on.
async function enableNotifications(): Promise<void> {
  if (typeof Notification === "undefined") return;
  let permission = Notification.permission;
  if (permission === "default") permission = await Notification.requestPermission().catch(() => "denied" as const);
  if (permission === "granted") writeBool(storageKeys.notificationsEnabled, true);
}

export function DecisionsProvider({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  const query = useQuery({
    queryKey: keys.inputRequired(),
    queryFn: () => readPending(client),
    refetchInterval: refresh.inputRequiredInterval,
  });
  const [submitted, setSubmitted] = useState<ReadonlySet<string>>(new Set());
  const [submitting, setSubmitting] = useState<ReadonlySet<string>>(new Set());
  const inFlight = useRef(new Set<string>());
  // A browser that never chose keeps the panel folded away.
  const [panelOpen, setPanelOpenState] = useState(() => !readBool(storageKeys.actionPanelCollapsed, true));
  const previous = useRef<ReadonlySet<string>>(new Set());
  const toggleRef = useRef<HTMLButtonElement>(null);

  const pending = useMemo(() => (query.data ?? []).filter((d) => !submitted.has(d.key)), [query.data, submitted]);

  useEffect(() => {
    if (!query.data) return;
    const now = new Set(query.data.map((d) => d.key));
    // The remembered keys keep a reload from announcing the same question again.
    notifyNew(pending, previous.current);
    previous.current = now;
  }, [query.data]);

  const value = useMemo<DecisionsState>(
    () => ({
      pending,
      waitingExecutions: new Set(pending.map((d) => d.executionId)),
      loaded: query.data !== undefined,
      panelOpen,
      setPanelOpen: (open) => {
        setPanelOpenState(open);
        writeBool(storageKeys.actionPanelCollapsed, !open);
      },
      isSubmitting: (key) => submitting.has(key),
      toggleRef,
      submit: async ({ sessionId, batchId }, text) => {
        const key = batchKey(sessionId, batchId);
        if (inFlight.current.has(key)) return;
        inFlight.current.add(key);
        setSubmitting(new Set(inFlight.current));
        void enableNotifications();
        try {
          await execApi.send(sessionId, [{ text }]);
          setSubmitted((s) => new Set([...s, key]));
          void client.invalidateQueries({ queryKey: keys.sessionEvents(sessionId) });
        } finally {
          inFlight.current.delete(key);
          setSubmitting(new Set(inFlight.current));
        }
      },
    }),
    [pending, query.data, panelOpen, submitting, client],
  );
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

function QuestionCard({
  index,
  question,
  answer,
  onChange,
}: {
  index: number;
  question: Question;
  answer: Answer;
  onChange: (a: Answer) => void;
}) {
  const group = `${useId()}-q${index}`;
  const hasOptions = question.options.length > 0;
  return (
    <fieldset className="question-card">
      <legend>{question.question}</legend>
      {question.context && <p className="muted">{question.context}</p>}
      {question.options.map((o) => (
        <label key={o.label} className="choice">
          <input
            type="radio"
            name={group}
            checked={answer.kind === "option" && answer.label === o.label}
            onChange={() => onChange({ kind: "option", label: o.label })}
          />
          <span>{o.label}</span>
          {o.description && <span className="muted"> — {o.description}</span>}
        </label>
      ))}
      {hasOptions && (
        <label className="choice">
          <input
            type="radio"
            name={group}
            checked={answer.kind === "other"}
            onChange={() => onChange({ kind: "other", text: "" })}
          />
          <span>Other</span>
        </label>
      )}
      {(!hasOptions || answer.kind === "other") && (
        <textarea
          aria-label={`Answer to: ${question.question}`}
          rows={2}
          value={answer.kind === "other" ? answer.text : ""}
          onChange={(e) => onChange({ kind: "other", text: e.target.value })}
        />
      )}
      <label className="choice">
        <input type="radio" name={group} checked={answer.kind === "decide"} onChange={() => onChange({ kind: "decide" })} />
        <span>Decide for me</span>
      </label>
    </fieldset>
  );
}

// The question cards of one batch with their submit button.
export function QuestionForm({
  decision,
  onSubmitted,
}: {
  decision: { sessionId: string; batchId: string; questions: Question[] };
  onSubmitted?: () => void;
}) {
  const { submit, isSubmitting } = useDecisions();
  const [answers, setAnswers] = useState<Answer[]>(() => decision.questions.map(() => ({ kind: "none" })));
  const [error, setError] = useState<string | null>(null);
  const busy = isSubmitting(batchKey(decision.sessionId, decision.batchId));
  const text = composeAnswer(decision.questions, answers);
  const label = busy ? "Submitting..." : decision.questions.length === 1 ? "Submit Answer" : "Submit All Answers";
  return (
    <form
      className="question-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (text === null || busy) return;
        setError(null);
        submit(decision, text).then(
          () => onSubmitted?.(),
          (err: unknown) => setError(errorMessage(err, "Failed to submit")),
        );
      }}
    >
      {decision.questions.map((q, i) => (
        <QuestionCard
          key={i}
          index={i}
          question={q}
          answer={answers[i]}
          onChange={(a) => setAnswers((list) => list.map((x, j) => (j === i ? a : x)))}
        />
      ))}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <button type="submit" className="primary" disabled={text === null || busy}>
        {label}
      </button>
    </form>
  );
}

export const DECISIONS_PANEL_ID = "decisions-panel";

// The rail's switch for the panel, carrying the number of waiting batches.
export function DecisionsToggle({ className }: { className: string }) {
  const { pending, panelOpen, setPanelOpen, toggleRef } = useDecisions();
  const count = pending.length;
  const name = count === 0 ? "Decisions, none pending" : `Decisions, ${count} pending`;
  return (
    <button
      ref={toggleRef}
      type="button"
      className={className}
      aria-label={name}
      title={name}
      aria-expanded={panelOpen}
      aria-controls={DECISIONS_PANEL_ID}
      onClick={() => setPanelOpen(!panelOpen)}
    >
      <span className="rail-icon" aria-hidden="true">
        ◆
      </span>
      <span className="rail-label" aria-hidden="true">
        Decisions
      </span>
      {count > 0 && (
        <span className="decisions-badge" aria-hidden="true">
          {decisionsBadgeText(count)}
        </span>
      )}
    </button>
  );
}

export function DecisionsPanel() {
  const { pending, panelOpen, setPanelOpen, toggleRef } = useDecisions();
  const [toast, setToast] = useState<string | null>(null);
  const panel = useRef<HTMLElement>(null);
  // Whoever opens the panel lands in it, and closing it returns them to the
  // rail's switch rather than to the top of the page. A panel that is open
  // when the page loads takes nothing.
  const wasOpen = useRef(panelOpen);
  useEffect(() => {
    if (wasOpen.current === panelOpen) return;
    wasOpen.current = panelOpen;
    if (panelOpen) {
      panel.current?.focus();
      return;
    }
    const active = document.activeElement;
    if (!active || active === document.body || panel.current?.contains(active)) toggleRef.current?.focus();
  }, [panelOpen, toggleRef]);
  useEffect(() => {
    if (!toast) return undefined;
    const t = window.setTimeout(() => setToast(null), 4000);
    return () => window.clearTimeout(t);
  }, [toast]);
  const now = Date.now();
  return (
    <aside ref={panel} id={DECISIONS_PANEL_ID} className="decisions open" aria-label="Decisions" hidden={!panelOpen} tabIndex={-1}>
      {panelOpen && (
        <div className="decisions-body">
          <div className="decisions-head">
            <h2>DECISIONS ({pending.length})</h2>
            <button type="button" className="small" aria-label="Close decisions" onClick={() => setPanelOpen(false)}>
              ×
            </button>
          </div>
          {toast && (
            <p className="ok" role="status">
              {toast}
            </p>
          )}
          {pending.length === 0 && <p className="empty">No pending decisions</p>}
          {pending.map((d) => (
            <section key={d.key} className="decision-card card">
              <h3>{d.executionTitle || d.executionId.slice(0, 8)}</h3>
              <p className="muted">
                {d.agentName}
                {d.projectName ? ` · ${d.projectName}` : ""} · waiting {age(d.createdAt, now)}
              </p>
              <a href={href(fragments.execution(d.executionId))}>View execution</a>
              <QuestionForm decision={d} onSubmitted={() => setToast("Answer submitted")} />
            </section>
          ))}
        </div>
      )}
    </aside>
  );
}
