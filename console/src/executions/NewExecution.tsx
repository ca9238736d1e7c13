import { useEffect, useState, type FormEvent } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { api, errorMessage } from "../lib/api";
import { invalidate, keys } from "../lib/queries";
import { fragments, navigate } from "../lib/routes";
import { releaseAllGuards, useUnsavedGuard } from "../lib/guard";
import type { Agent } from "../lib/types";
import { ErrorText, Field, NotLoaded, ReadFailed } from "../components/ui";
import { execApi } from "./api";
import { chooseProject, createBody, firstUserTask, initialForm, rerunTitle, startBlocker, type FormState } from "./newExecution";

// The execution a re-run copies, from the fragment's "from" parameter.
export function rerunSource(fragment: string): string | null {
  const query = fragment.split("?")[1];
  if (!query) return null;
  return new URLSearchParams(query).get("from");
}

export function rerunFragment(executionId: string): string {
  return `${fragments.newExecution()}?from=${encodeURIComponent(executionId)}`;
}

async function prefill(executionId: string): Promise<Partial<FormState>> {
  const detail = await execApi.execution(executionId);
  const root = detail.sessions.find((s) => s.parent_session_id === null);
  const [events, pool] = await Promise.all([
    root ? execApi.sessionEvents(root.id) : Promise.resolve([]),
    execApi.poolAgents(executionId).catch(() => []),
  ]);
  return {
    projectId: detail.execution.project_id ?? "",
    rootAgentId: root?.agent_id ?? "",
    pool: pool.map((a) => a.agent_id),
    task: firstUserTask(events),
    title: rerunTitle(detail.execution.title),
  };
}

export function NewExecutionForm() {
  const from = rerunSource(window.location.hash);
  const agents = useQuery({ queryKey: keys.agents(), queryFn: api.agents });
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const source = useQuery({ queryKey: ["rerun", from], queryFn: () => prefill(from as string), enabled: from !== null, staleTime: Infinity });
  if (agents.data === undefined) return <NotLoaded read={agents} />;
  if (projects.data === undefined) return <NotLoaded read={projects} />;
  if (from !== null && source.data === undefined) return <NotLoaded read={source} />;
  return (
    <>
      <ReadFailed reads={[agents, projects]} />
      <FormBody key={from ?? "new"} agents={agents.data} from={from} initial={source.data} />
    </>
  );
}

function FormBody({ agents, from, initial }: { agents: Agent[]; from: string | null; initial?: Partial<FormState> }) {
  const client = useQueryClient();
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const enabled = agents.filter((a) => a.enabled);
  const [form, setForm] = useState<FormState>(() => initialForm(enabled.map((a) => a.id), initial));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useUnsavedGuard(!busy && (form.task.trim() !== "" || form.title.trim() !== ""));

  const project = projects.data?.find((p) => p.id === form.projectId);
  const poolQuery = useQuery({
    queryKey: keys.projectAgents(form.projectId),
    queryFn: () => api.projectAgents(form.projectId),
    enabled: form.projectId !== "",
  });
  const [appliedPoolOf, setAppliedPoolOf] = useState<string | null>(initial?.projectId ?? null);
  useEffect(() => {
    if (!form.projectId || appliedPoolOf === form.projectId || !poolQuery.data) return;
    const poolIds = poolQuery.data.map((a) => a.agent_id).filter((id) => enabled.some((a) => a.id === id));
    setForm((f) => chooseProject(f, f.projectId, project?.is_git ?? false, poolIds));
    setAppliedPoolOf(form.projectId);
  }, [form.projectId, poolQuery.data, appliedPoolOf, enabled, project?.is_git]);

  const set = (change: Partial<FormState>) => setForm((f) => ({ ...f, ...change }));
  const blocker = startBlocker(form);
  const poolAgents = enabled.filter((a) => form.pool.includes(a.id));

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    if (blocker || busy) return;
    setBusy(true);
    setError(null);
    try {
      const created = await execApi.create(createBody(form));
      await invalidate(client, ["executions"]);
      releaseAllGuards();
      navigate(fragments.execution(created.execution.id));
    } catch (err) {
      setError(errorMessage(err, "Failed to create execution"));
      setBusy(false);
    }
  };

  return (
    <form className="form panel" onSubmit={onSubmit} aria-label="New execution">
      <h1>New execution</h1>
      <Field label="Project">
        <select
          value={form.projectId}
          onChange={(e) => {
            const id = e.target.value;
            const p = projects.data?.find((x) => x.id === id);
            setForm((f) => chooseProject(f, id, p?.is_git ?? false, []));
            setAppliedPoolOf(null);
          }}
        >
          <option value="">No project</option>
          {projects.data?.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </Field>
      {enabled.length !== 1 && (
        <fieldset className="pool">
          <legend>Agent pool</legend>
          {enabled.length === 0 && <p className="muted">No enabled agents.</p>}
          {enabled.map((a) => (
            <label key={a.id} className="choice">
              <input
                type="checkbox"
                checked={form.pool.includes(a.id)}
                onChange={(e) =>
                  set({ pool: e.target.checked ? [...form.pool, a.id] : form.pool.filter((id) => id !== a.id) })
                }
              />
              {a.name}
            </label>
          ))}
        </fieldset>
      )}
      <Field label="Root agent">
        <select value={form.rootAgentId} onChange={(e) => set({ rootAgentId: e.target.value })}>
          <option value="">Choose…</option>
          {poolAgents.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Task">
        <textarea aria-label="Task" rows={6} value={form.task} onChange={(e) => set({ task: e.target.value })} />
      </Field>
      <Field label="Title" hint="Derived from the task when empty">
        <input value={form.title} onChange={(e) => set({ title: e.target.value })} />
      </Field>
      {project?.is_git && (
        <Field label="Branch">
          <input value={form.branch} onChange={(e) => set({ branch: e.target.value, cwd: "" })} />
        </Field>
      )}
      <Field label="Working directory">
        <input value={form.cwd} onChange={(e) => set({ cwd: e.target.value, branch: "" })} />
      </Field>
      <div className="inline-form">
        <Field label="Maximum depth" hint="Server default: 2">
          <input inputMode="numeric" value={form.maxDepth} onChange={(e) => set({ maxDepth: e.target.value })} />
        </Field>
        <Field label="Maximum width" hint="Server default: 5">
          <input inputMode="numeric" value={form.maxWidth} onChange={(e) => set({ maxWidth: e.target.value })} />
        </Field>
      </div>
      {blocker && <p className="muted">{blocker}</p>}
      <ErrorText error={error} fallback="Failed to create execution" />
      <div className="actions">
        <button
          type="button"
          onClick={() => {
            releaseAllGuards();
            navigate(from ? fragments.execution(from) : fragments.executions());
          }}
        >
          Cancel
        </button>
        <button type="submit" className="primary" disabled={blocker !== null || busy}>
          Start
        </button>
      </div>
    </form>
  );
}
