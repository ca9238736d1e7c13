import { useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api, errorMessage } from "../lib/api";
import { invalidate, keys } from "../lib/queries";
import { fragments, href, navigate } from "../lib/routes";
import { releaseAllGuards, useUnsavedGuard } from "../lib/guard";
import { changedFields, deleteQuestion, platformName } from "../lib/forms";
import { addSearchTab, loadTabs, saveTabs } from "../lib/wikiTabs";
import type { Project } from "../lib/types";
import { ConfirmDialog, EmptyState, ErrorText, Field, Loading, NotLoaded, ReadFailed } from "../components/ui";
import { ExecutionList } from "./ExecutionList";

export function ProjectList({ selectedId }: { selectedId?: string }) {
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const [filter, setFilter] = useState("");
  const needle = filter.trim().toLowerCase();
  return (
    <nav className="list-column" aria-label="Projects">
      <div className="list-head">
        <h2>Projects</h2>
        <a className="button primary" href={href(fragments.newProject())}>
          New project
        </a>
      </div>
      <input
        type="search"
        aria-label="Filter projects"
        placeholder="Filter"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {projects.isPending && <Loading />}
      <ReadFailed reads={[projects]} />
      {projects.data && projects.data.length === 0 && <EmptyState>No projects yet.</EmptyState>}
      <ul className="item-list">
        {projects.data
          ?.filter((p) => !needle || p.name.toLowerCase().includes(needle) || p.path.toLowerCase().includes(needle))
          .map((p) => (
            <li key={p.id}>
              <a href={href(fragments.project(p.id))} aria-current={p.id === selectedId ? "page" : undefined}>
                <span className="item-title">
                  {p.name} {p.is_git && <span className="badge">git</span>}
                </span>
                <span className="item-sub">{p.path}</span>
              </a>
            </li>
          ))}
      </ul>
    </nav>
  );
}

export function ProjectsHome() {
  return (
    <div className="placeholder-main">
      <p>Select a project, or register a new one.</p>
    </div>
  );
}

export function ProjectForm({ projectId }: { projectId?: string }) {
  const project = useQuery({
    queryKey: keys.project(projectId ?? ""),
    queryFn: () => api.project(projectId as string),
    enabled: projectId !== undefined,
  });
  if (projectId !== undefined) {
    if (project.data === undefined) return <NotLoaded read={project} />;
    return (
      <>
        <ReadFailed reads={[project]} />
        <ProjectFormBody key={project.data.id} project={project.data} />
      </>
    );
  }
  return <ProjectFormBody />;
}

function ProjectFormBody({ project }: { project?: Project }) {
  const client = useQueryClient();
  const [name, setName] = useState(project?.name ?? "");
  const [path, setPath] = useState(project?.path ?? "");
  const [created, setCreated] = useState<Project | null>(null);
  const dirty = created === null && (name !== (project?.name ?? "") || path !== (project?.path ?? ""));
  useUnsavedGuard(dirty);
  const save = useMutation({
    mutationFn: async () => {
      const edited = { name: name.trim(), path: path.trim() };
      if (!project) return api.createProject(edited);
      const changes = changedFields({ name: project.name, path: project.path }, edited);
      return Object.keys(changes).length ? api.updateProject(project.id, changes) : project;
    },
    onSuccess: async (saved) => {
      await invalidate(client, keys.projects(), keys.project(saved.id));
      releaseAllGuards();
      if (!project && saved.warning) setCreated(saved);
      else navigate(fragments.project(saved.id));
    },
  });
  const missing = name.trim() === "" || path.trim() === "";
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!missing) save.mutate();
  };
  if (created) {
    return (
      <section className="panel">
        <h1>Project registered</h1>
        <p className="warning" role="status">
          {created.warning}
        </p>
        <button type="button" className="primary" onClick={() => navigate(fragments.project(created.id))}>
          Close
        </button>
      </section>
    );
  }
  return (
    <form className="panel form" onSubmit={submit}>
      <h1>{project ? `Edit ${project.name}` : "Register project"}</h1>
      <Field label="Name">
        <input value={name} onChange={(e) => setName(e.target.value)} required autoFocus />
      </Field>
      <Field label="Path" hint="The project's working directory on the server's machine.">
        <input value={path} onChange={(e) => setPath(e.target.value)} required spellCheck={false} />
      </Field>
      <ErrorText error={save.error} fallback="Failed to save project" />
      <div className="actions">
        <a className="button" href={href(project ? fragments.project(project.id) : fragments.projects())}>
          Cancel
        </a>
        <button type="submit" className="primary" disabled={missing || save.isPending}>
          {project ? "Save" : "Register"}
        </button>
      </div>
    </form>
  );
}

export function ProjectDetail({ projectId }: { projectId: string }) {
  const client = useQueryClient();
  const project = useQuery({ queryKey: keys.project(projectId), queryFn: () => api.project(projectId) });
  const [confirming, setConfirming] = useState(false);
  const remove = useMutation({
    mutationFn: () => api.deleteProject(projectId),
    onSuccess: async () => {
      setConfirming(false);
      client.removeQueries({ queryKey: keys.project(projectId) });
      await invalidate(client, keys.projects());
      navigate(fragments.projects());
    },
  });
  if (project.data === undefined) return <NotLoaded read={project} />;
  const p = project.data;
  const openWiki = () => {
    saveTabs(addSearchTab(loadTabs(), p.id));
    navigate(fragments.wiki());
  };
  return (
    <article className="panel detail">
      <ReadFailed reads={[project]} />
      <header className="detail-head">
        <div>
          <h1>
            {p.name} {p.is_git && <span className="badge">git</span>}
          </h1>
          <p className="mono">{p.path}</p>
        </div>
        <div className="actions">
          <button type="button" onClick={openWiki}>
            Wiki
          </button>
          <a className="button" href={href(fragments.editProject(p.id))}>
            Edit
          </a>
          <button type="button" className="danger" onClick={() => setConfirming(true)}>
            Delete
          </button>
        </div>
      </header>
      <ProjectPool projectId={p.id} />
      <ProjectMcpServers projectId={p.id} />
      <section>
        <h2>Executions</h2>
        <ExecutionList projectId={p.id} empty="No executions for this project yet." />
      </section>
      {confirming && (
        <ConfirmDialog
          title="Delete Project"
          message={deleteQuestion(
            p.name,
            "? Existing executions will keep their project reference but you won't be able to manage this project anymore.",
          )}
          busy={remove.isPending}
          error={remove.isError ? errorMessage(remove.error, "Failed to delete") : null}
          onConfirm={() => remove.mutate()}
          onCancel={() => {
            remove.reset();
            setConfirming(false);
          }}
        />
      )}
    </article>
  );
}

function ProjectPool({ projectId }: { projectId: string }) {
  const client = useQueryClient();
  const pool = useQuery({ queryKey: keys.projectAgents(projectId), queryFn: () => api.projectAgents(projectId) });
  const agents = useQuery({ queryKey: keys.agents(), queryFn: api.agents });
  const [choice, setChoice] = useState("");
  const change = useMutation({
    mutationFn: (op: { add?: string; remove?: string }) =>
      op.add ? api.addProjectAgent(projectId, op.add) : api.removeProjectAgent(projectId, op.remove as string),
    onSuccess: async () => {
      setChoice("");
      await invalidate(client, keys.projectAgents(projectId));
    },
  });
  const inPool = new Set(pool.data?.map((a) => a.agent_id));
  const offered = agents.data?.filter((a) => a.enabled && !inPool.has(a.id)) ?? [];
  return (
    <section>
      <h2>Agent pool</h2>
      {pool.isPending && <Loading />}
      <ReadFailed reads={[pool]} />
      {pool.data && pool.data.length === 0 && <EmptyState>No agents assigned to this project.</EmptyState>}
      <ul className="rows">
        {pool.data?.map((a) => (
          <li key={a.agent_id}>
            <a href={href(fragments.agent(a.agent_id))}>{a.name}</a>
            <span className="muted">{platformName(a.agent_type)}</span>
            <button
              type="button"
              className="small"
              aria-label={`Remove agent ${a.name}`}
              onClick={() => change.mutate({ remove: a.agent_id })}
              disabled={change.isPending}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <select aria-label="Agent to add" value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">Add an agent…</option>
          {offered.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
        <button type="button" disabled={!choice || change.isPending} onClick={() => change.mutate({ add: choice })}>
          Add agent
        </button>
      </div>
      <ErrorText error={change.error} fallback="Operation failed" />
    </section>
  );
}

function ProjectMcpServers({ projectId }: { projectId: string }) {
  const client = useQueryClient();
  const attached = useQuery({
    queryKey: keys.projectMcpServers(projectId),
    queryFn: () => api.projectMcpServers(projectId),
  });
  const servers = useQuery({ queryKey: keys.mcpServers(), queryFn: api.mcpServers });
  const [choice, setChoice] = useState("");
  const change = useMutation({
    mutationFn: (op: { add?: string; remove?: string }) =>
      op.add ? api.addProjectMcpServer(projectId, op.add) : api.removeProjectMcpServer(projectId, op.remove as string),
    onSuccess: async () => {
      setChoice("");
      await invalidate(client, keys.projectMcpServers(projectId));
    },
  });
  const present = new Set(attached.data?.map((s) => s.mcp_server_id));
  const offered = servers.data?.filter((s) => !present.has(s.id)) ?? [];
  return (
    <section>
      <h2>MCP servers</h2>
      {attached.isPending && <Loading />}
      <ReadFailed reads={[attached]} />
      {attached.data && attached.data.length === 0 && <EmptyState>No MCP servers assigned to this project.</EmptyState>}
      <ul className="rows">
        {attached.data?.map((s) => (
          <li key={s.mcp_server_id}>
            <span>{s.name}</span>
            <span className="muted">{s.transport_type === "http" ? "HTTP" : s.transport_type}</span>
            <button
              type="button"
              className="small"
              aria-label={`Remove MCP server ${s.name}`}
              onClick={() => change.mutate({ remove: s.mcp_server_id })}
              disabled={change.isPending}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <select aria-label="MCP server to attach" value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">Attach an MCP server…</option>
          {offered.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <button type="button" disabled={!choice || change.isPending} onClick={() => change.mutate({ add: choice })}>
          Attach
        </button>
      </div>
      <ErrorText error={change.error} fallback="Operation failed" />
    </section>
  );
}
