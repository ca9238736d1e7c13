import { useQuery } from "@tanstack/react-query";
import { keys } from "../lib/queries";
import { fragments, href } from "../lib/routes";
import { EmptyState, formatTime, Loading, ReadFailed } from "../components/ui";
import { execApi } from "../executions/api";
import { StatusBadge, useExecutions } from "../executions/Lists";
import { agentExecutionIds } from "../executions/lists";
import type { ExecutionRecord } from "../executions/model";

function Rows({ list }: { list: readonly ExecutionRecord[] }) {
  return (
    <ul className="rows">
      {list.map((e) => (
        <li key={e.id}>
          <a href={href(fragments.execution(e.id))}>{e.title || e.id.slice(0, 8)}</a>
          <StatusBadge status={e.status} executionId={e.id} />
          <span className="muted">{formatTime(e.created_at)}</span>
        </li>
      ))}
    </ul>
  );
}

// A compact list of a project's executions for the catalogue pages; the full
// execution views live in their own section.
export function ExecutionList({ projectId, empty }: { projectId: string; empty: string }) {
  const executions = useExecutions(projectId);
  if (executions.isPending) return <Loading />;
  const failed = <ReadFailed reads={[executions]} />;
  if (executions.data === undefined) return failed;
  const list = executions.data.filter((e) => e.project_id === projectId);
  return (
    <>
      {failed}
      {list.length === 0 ? <EmptyState>{empty}</EmptyState> : <Rows list={list} />}
    </>
  );
}

// The executions an agent ran a session in: execution records do not name
// their agents, the sessions do.
export function AgentExecutionList({ agentId, limit, empty }: { agentId: string; limit: number; empty: string }) {
  const sessions = useQuery({ queryKey: keys.allSessions(), queryFn: () => execApi.sessions() });
  const executions = useExecutions(null);
  if (sessions.isPending || executions.isPending) return <Loading />;
  const failed = <ReadFailed reads={[sessions, executions]} />;
  if (sessions.data === undefined || executions.data === undefined) return failed;
  const byId = new Map(executions.data.map((e) => [e.id, e]));
  const list = agentExecutionIds(sessions.data, agentId, limit)
    .map((id) => byId.get(id))
    .filter((e): e is ExecutionRecord => e !== undefined);
  return (
    <>
      {failed}
      {list.length === 0 ? <EmptyState>{empty}</EmptyState> : <Rows list={list} />}
    </>
  );
}
