import { useQuery } from "@tanstack/react-query";
import { keys } from "../lib/queries";
import { fragments, href } from "../lib/routes";
import { EmptyState, formatTime, LoadFailed, Loading } from "../components/ui";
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
  if (executions.isError) return <LoadFailed error={executions.error} />;
  const list = executions.data.filter((e) => e.project_id === projectId);
  if (list.length === 0) return <EmptyState>{empty}</EmptyState>;
  return <Rows list={list} />;
}

// The executions an agent ran a session in: execution records do not name
// their agents, the sessions do.
export function AgentExecutionList({ agentId, limit, empty }: { agentId: string; limit: number; empty: string }) {
  const sessions = useQuery({ queryKey: keys.allSessions(), queryFn: () => execApi.sessions() });
  const executions = useExecutions(null);
  if (sessions.isPending || executions.isPending) return <Loading />;
  if (sessions.isError) return <LoadFailed error={sessions.error} />;
  if (executions.isError) return <LoadFailed error={executions.error} />;
  const byId = new Map(executions.data.map((e) => [e.id, e]));
  const list = agentExecutionIds(sessions.data, agentId, limit)
    .map((id) => byId.get(id))
    .filter((e): e is ExecutionRecord => e !== undefined);
  if (list.length === 0) return <EmptyState>{empty}</EmptyState>;
  return <Rows list={list} />;
}
