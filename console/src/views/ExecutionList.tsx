import { useQuery } from "@tanstack/react-query";
import { api } from "../lib/api";
import { keys, refresh } from "../lib/queries";
import { fragments, href } from "../lib/routes";
import type { Execution } from "../lib/types";
import { EmptyState, formatTime, LoadFailed, Loading } from "../components/ui";

// A compact list of executions for the catalogue pages; the full execution
// views live in their own section.
export function ExecutionList({
  projectId,
  filter,
  limit,
  empty,
}: {
  projectId?: string;
  filter?: (e: Execution) => boolean;
  limit?: number;
  empty: string;
}) {
  const executions = useQuery({
    queryKey: keys.executions(projectId),
    queryFn: () => api.executions(projectId ? { project_id: projectId } : {}),
    refetchInterval: refresh.executionsInterval,
    gcTime: refresh.executionsGcTime,
  });
  if (executions.isPending) return <Loading />;
  if (executions.isError) return <LoadFailed error={executions.error} />;
  let list = filter ? executions.data.filter(filter) : executions.data;
  if (limit !== undefined) list = list.slice(0, limit);
  if (list.length === 0) return <EmptyState>{empty}</EmptyState>;
  return (
    <ul className="rows">
      {list.map((e) => (
        <li key={e.id}>
          <a href={href(fragments.execution(e.id))}>{e.title || e.id.slice(0, 8)}</a>
          <span className={`status status-${e.status}`}>{e.status}</span>
          <span className="muted">{formatTime(e.created_at)}</span>
        </li>
      ))}
    </ul>
  );
}
