import { createContext, lazy, memo, Suspense, useContext, useState } from "react";
import { moreQuestions, toolFinished, type ChatRow, type TodoItem, type ToolRow } from "./chat";

// Agent prose is markdown, rendered only through the sanitising renderer,
// which is fetched with the first message that needs it.
const Markdown = lazy(() => import("../markdown/Markdown").then((m) => ({ default: m.Markdown })));

function Prose({ text }: { text: string }) {
  return (
    <Suspense fallback={<p className="plain">{text}</p>}>
      <Markdown source={text} />
    </Suspense>
  );
}

// Lets a row point at another session of the execution (a delegation at its
// child) without every row taking the execution view's callbacks as props.
export interface SessionLinks {
  select: (sessionId: string) => void;
  // The child's own name among its siblings, when it has one.
  nameOf: (sessionId: string) => string | undefined;
  // The name the session tree gives a session of this execution.
  labelOf: (sessionId: string) => string | undefined;
  has: (sessionId: string) => boolean;
}
export const SessionLinksContext = createContext<SessionLinks | null>(null);

function Delegation({ agent, child }: { agent: string; child?: string }) {
  const links = useContext(SessionLinksContext);
  const name = child ? links?.nameOf(child) : undefined;
  return (
    <p className="chat-marker muted" data-kind="delegate">
      {child && links?.has(child) ? (
        <button type="button" className="link-button" onClick={() => links.select(child)}>
          Delegated to {agent}
        </button>
      ) : (
        `Delegated to ${agent}`
      )}
      {name && <span className="mono"> ({name})</span>}
    </p>
  );
}

// A message from another session names it as the session tree does; the name
// it signed with is only shown for a sender outside this execution.
function From({ name, session }: { name: string; session?: string }) {
  const links = useContext(SessionLinksContext);
  const label = session ? links?.labelOf(session) : undefined;
  return <>from {label ?? name}</>;
}

function show(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 1);
  } catch {
    return String(value);
  }
}

export function TodoList({ todos }: { todos: TodoItem[] }) {
  const mark = { pending: "○", in_progress: "◐", completed: "●" } as const;
  return (
    <ul className="todos" aria-label="Todo list">
      {todos.map((t, i) => (
        <li key={i} className={`todo todo-${t.status}`}>
          <span aria-hidden="true">{mark[t.status]}</span> {t.content}
        </li>
      ))}
    </ul>
  );
}

function ToolEntry({ tool }: { tool: ToolRow }) {
  const [open, setOpen] = useState(false);
  const status = tool.result ? (tool.result.isError ? "failed" : "completed") : tool.status;
  return (
    <div className={`tool tool-${status}`}>
      <button type="button" className="list-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="tool-title">{tool.title || "Tool"}</span> <span className="muted">{status}</span>
      </button>
      {open && (
        <div className="tool-body">
          {tool.input !== undefined && <pre className="prose-pre">{show(tool.input)}</pre>}
          {tool.content !== undefined && <pre className="prose-pre">{show(tool.content)}</pre>}
          {tool.result && <pre className={`prose-pre${tool.result.isError ? " error" : ""}`}>{show(tool.result.content)}</pre>}
        </div>
      )}
    </div>
  );
}

function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(1)}s`;
}

// Rows are rebuilt whenever a stored event arrives; an unchanged row (the same
// content under the same key) keeps its rendering, markdown included.
function sameRow(a: { row: ChatRow }, b: { row: ChatRow }): boolean {
  if (a.row === b.row) return true;
  if (a.row.key !== b.row.key || a.row.kind !== b.row.kind) return false;
  return JSON.stringify(a.row) === JSON.stringify(b.row);
}

export const ChatRowView = memo(function ChatRowView({ row }: { row: ChatRow }) {
  switch (row.kind) {
    case "status":
      return (
        <p className="chat-status muted" data-kind="status">
          {row.from} → {row.to}
        </p>
      );
    case "error":
      return (
        <div className="chat-error error" data-kind="error">
          <p>{row.text}</p>
          {row.stderr && <pre className="prose-pre">{row.stderr}</pre>}
        </div>
      );
    case "agent":
      return (
        <div className={`chat-agent${row.streaming ? " streaming" : ""}`} data-kind="agent">
          <Prose text={row.text} />
        </div>
      );
    case "user":
      return (
        <div className="chat-user" data-kind="user">
          <p className="plain">{row.text}</p>
        </div>
      );
    case "lateral":
      return (
        <div className="chat-lateral" data-kind="lateral">
          <p className="muted">
            <From name={row.from} session={row.fromSession} />
          </p>
          <Prose text={row.text} />
        </div>
      );
    case "image":
      return (
        <figure className={row.lateral ? "chat-lateral" : "chat-user"} data-kind="image">
          {row.from && (
            <figcaption className="muted">
              <From name={row.from} session={row.fromSession} />
            </figcaption>
          )}
          <img src={row.src} alt={row.filename ?? "image"} className="chat-image" />
        </figure>
      );
    case "file":
      return <p className="muted">[file] {row.filename}</p>;
    case "compaction":
      return <p className="chat-marker muted">context compacted</p>;
    case "info":
      return (
        <p className="chat-info card" data-kind="info">
          ℹ {row.question}
        </p>
      );
    case "warning":
      return (
        <div className="chat-warning warning" data-kind="warning">
          <p>⚠ {row.question}</p>
          {row.more > 0 && <p>{moreQuestions(row.more)}</p>}
        </div>
      );
    case "delegate":
      return <Delegation agent={row.agent} child={row.child} />;
    case "child":
      return (
        <div className="chat-child card" data-kind="child">
          <p className="muted">{row.agent}</p>
          <Prose text={row.message} />
        </div>
      );
    case "tool":
      return <ToolEntry tool={row} />;
    case "tool-stream":
      return (
        <div className={`tool-stream${row.live ? " live" : ""}`} data-kind="tool-stream">
          <p className="muted">
            {row.tools.length} tool calls{row.live ? " (running)" : ""} · {row.tools.filter(toolFinished).length} done
          </p>
          {row.tools.map((t) => (
            <ToolEntry key={t.key} tool={t} />
          ))}
        </div>
      );
    case "todo":
      return <TodoList todos={row.todos} />;
    case "thinking":
      return (
        <details className={`chat-thinking${row.streaming ? " streaming" : ""}`} open={row.streaming}>
          <summary className="muted">
            {row.streaming ? "Thinking..." : `Thought${row.ms !== undefined ? ` for ${seconds(row.ms)}` : ""}`}
          </summary>
          <p className="plain">{row.text}</p>
        </details>
      );
    case "plan":
      return <p className="chat-marker muted">Plan ({row.steps} steps)</p>;
    case "mode":
      return <p className="chat-marker muted">[mode_change]</p>;
    case "commands":
      return <p className="chat-marker muted">[available_commands]</p>;
    case "raw":
      return <pre className="prose-pre muted">{show(row.data)}</pre>;
  }
}, sameRow);
