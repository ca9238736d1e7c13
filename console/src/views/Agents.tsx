import { useEffect, useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api, ApiError, errorMessage } from "../lib/api";
import { invalidate, keys } from "../lib/queries";
import { fragments, href, navigate } from "../lib/routes";
import { releaseAllGuards, useUnsavedGuard } from "../lib/guard";
import {
  AGENT_TEMPLATES,
  changedFields,
  deleteQuestion,
  displayConfigValue,
  parseAgentConfig,
  parseSandboxConfig,
  platformChoiceName,
  platformName,
  type AgentTemplate,
} from "../lib/forms";
import type { Agent, Driver } from "../lib/types";
import { ConfirmDialog, EmptyState, ErrorText, Field, Loading, NotLoaded, ReadFailed } from "../components/ui";
import { AgentExecutionList } from "./ExecutionList";

interface AgentPrefill {
  name: string;
  description: string;
  driverId: string;
  config: string;
}

// Quick add hands its choice to the form it opens through this slot, read once.
let pendingPrefill: AgentPrefill | null = null;

function takePrefill(): AgentPrefill | null {
  const prefill = pendingPrefill;
  pendingPrefill = null;
  return prefill;
}

async function driverForPlatform(platform: string): Promise<Driver> {
  const drivers = await api.drivers();
  return drivers.find((d) => d.platform === platform) ?? (await api.createDriver({ name: platform, platform }));
}

function QuickAdd() {
  const client = useQueryClient();
  const add = useMutation({
    mutationFn: (template: AgentTemplate) => driverForPlatform(template.platform).then((driver) => ({ template, driver })),
    onSuccess: async ({ template, driver }) => {
      await invalidate(client, keys.drivers());
      pendingPrefill = {
        name: template.label,
        description: template.description,
        driverId: driver.id,
        config: JSON.stringify(template.config, null, 2),
      };
      if (window.location.hash === `#/${fragments.newAgent()}`) window.dispatchEvent(new Event("agent-prefill"));
      navigate(fragments.newAgent());
    },
  });
  return (
    <div className="quick-add">
      <h3>Quick add</h3>
      <div className="chips">
        {AGENT_TEMPLATES.map((t) => (
          <button key={t.label} type="button" className="small" onClick={() => add.mutate(t)} disabled={add.isPending}>
            {t.label}
          </button>
        ))}
      </div>
      <ErrorText error={add.error} fallback="Operation failed" />
    </div>
  );
}

export function AgentList({ selectedId }: { selectedId?: string }) {
  const agents = useQuery({ queryKey: keys.agents(), queryFn: api.agents });
  const drivers = useQuery({ queryKey: keys.drivers(), queryFn: api.drivers });
  const [filter, setFilter] = useState("");
  const needle = filter.trim().toLowerCase();
  const platformOf = (a: Agent) => drivers.data?.find((d) => d.id === a.driver_id)?.platform ?? a.agent_type;
  return (
    <nav className="list-column" aria-label="Agents">
      <div className="list-head">
        <h2>Agents</h2>
        <a className="button primary" href={href(fragments.newAgent())}>
          New agent
        </a>
      </div>
      <QuickAdd />
      <input
        type="search"
        aria-label="Filter agents"
        placeholder="Filter"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {agents.isPending && <Loading />}
      <ReadFailed reads={[agents]} />
      {agents.data && agents.data.length === 0 && <EmptyState>No agents yet.</EmptyState>}
      <ul className="item-list">
        {agents.data
          ?.filter(
            (a) =>
              !needle ||
              [a.name, platformName(platformOf(a)), a.description ?? ""].some((t) => t.toLowerCase().includes(needle)),
          )
          .map((a) => (
            <li key={a.id}>
              <a href={href(fragments.agent(a.id))} aria-current={a.id === selectedId ? "page" : undefined}>
                <span className="item-title">
                  {a.name} {!a.enabled && <span className="badge">disabled</span>}
                </span>
                <span className="item-sub">{platformName(platformOf(a))}</span>
              </a>
            </li>
          ))}
      </ul>
    </nav>
  );
}

export function AgentsHome() {
  return (
    <div className="placeholder-main">
      <p>Select an agent, add one, or start from a quick-add template.</p>
    </div>
  );
}

export function AgentForm({ agentId }: { agentId?: string }) {
  const agent = useQuery({
    queryKey: keys.agent(agentId ?? ""),
    queryFn: () => api.agent(agentId as string),
    enabled: agentId !== undefined,
  });
  const [prefill, setPrefill] = useState(() => (agentId === undefined ? takePrefill() : null));
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    // A second quick add while the form is open replaces what it shows.
    const onPrefill = () => {
      setPrefill(takePrefill());
      setGeneration((g) => g + 1);
    };
    window.addEventListener("agent-prefill", onPrefill);
    return () => window.removeEventListener("agent-prefill", onPrefill);
  }, []);
  if (agentId !== undefined) {
    if (agent.data === undefined) return <NotLoaded read={agent} />;
    return (
      <>
        <ReadFailed reads={[agent]} />
        <AgentFormBody key={agent.data.id} agent={agent.data} />
      </>
    );
  }
  return <AgentFormBody key={generation} prefill={prefill} />;
}

function jsonText(value: unknown): string {
  return value === null || value === undefined ? "" : JSON.stringify(value, null, 2);
}

function AgentFormBody({ agent, prefill }: { agent?: Agent; prefill?: AgentPrefill | null }) {
  const client = useQueryClient();
  const drivers = useQuery({ queryKey: keys.drivers(), queryFn: api.drivers });
  const initial = {
    name: agent?.name ?? prefill?.name ?? "",
    description: agent?.description ?? prefill?.description ?? "",
    driverId: agent?.driver_id ?? prefill?.driverId ?? "",
    systemPrompt: agent?.system_prompt ?? "",
    config: agent ? jsonText(agent.config) : (prefill?.config ?? "{}"),
    sandbox: agent ? jsonText(agent.sandbox_config) : "",
  };
  const [form, setForm] = useState(initial);
  const [checkError, setCheckError] = useState<string | null>(null);
  const set = (field: keyof typeof form) => (e: { target: { value: string } }) =>
    setForm((f) => ({ ...f, [field]: e.target.value }));
  const dirty = JSON.stringify(form) !== JSON.stringify(initial) || (!agent && prefill != null);
  useUnsavedGuard(dirty);

  const save = useMutation({
    mutationFn: async (parsed: { config: Record<string, unknown>; sandbox: Record<string, unknown> | null }) => {
      const description = form.description.trim() === "" ? null : form.description;
      const systemPrompt = form.systemPrompt.trim() === "" ? null : form.systemPrompt;
      if (!agent) {
        return api.createAgent({
          name: form.name.trim(),
          description,
          driver_id: form.driverId,
          config: parsed.config,
          sandbox_config: parsed.sandbox,
          system_prompt: systemPrompt,
        });
      }
      const changes = changedFields<Record<string, unknown>>(
        {
          name: agent.name,
          description: agent.description,
          system_prompt: agent.system_prompt,
          config: agent.config,
          sandbox_config: agent.sandbox_config ?? null,
        },
        {
          name: form.name.trim(),
          description,
          system_prompt: systemPrompt,
          config: parsed.config,
          sandbox_config: parsed.sandbox,
        },
      );
      return Object.keys(changes).length ? api.updateAgent(agent.id, changes) : agent;
    },
    onSuccess: async (saved) => {
      await invalidate(client, keys.agents(), keys.agent(saved.id));
      releaseAllGuards();
      navigate(fragments.agent(saved.id));
    },
  });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    setCheckError(null);
    if (form.name.trim() === "") return setCheckError("Name is required");
    if (!agent && form.driverId === "") return setCheckError("Driver is required");
    const config = parseAgentConfig(form.config);
    if (!config.ok) return setCheckError(config.error);
    const sandbox = parseSandboxConfig(form.sandbox);
    if (!sandbox.ok) return setCheckError(`Sandbox config: ${sandbox.error}`);
    save.mutate({ config: config.value, sandbox: sandbox.value });
  };

  const driver = drivers.data?.find((d) => d.id === form.driverId);
  return (
    <form className="panel form" onSubmit={submit} noValidate>
      <h1>{agent ? `Edit ${agent.name}` : "New agent"}</h1>
      <Field label="Name">
        <input value={form.name} onChange={set("name")} required autoFocus />
      </Field>
      <Field label="Description">
        <input value={form.description} onChange={set("description")} />
      </Field>
      {agent ? (
        <Field label="Driver" hint="Driver cannot be changed after creation.">
          <input value={driver ? `${driver.name} (${platformChoiceName(driver.platform)})` : (agent.driver_id ?? "")} disabled />
        </Field>
      ) : (
        <Field label="Driver">
          <select value={form.driverId} onChange={set("driverId")} required>
            <option value="">Choose a driver…</option>
            {drivers.data?.map((d) => (
              <option key={d.id} value={d.id}>
                {d.name} ({platformChoiceName(d.platform)})
              </option>
            ))}
          </select>
        </Field>
      )}
      {!agent && drivers.data?.length === 0 && (
        <p className="muted">
          No drivers yet: add one under <a href={href(fragments.settings())}>Settings</a> or use a quick-add template.
        </p>
      )}
      <Field label="System prompt">
        <textarea rows={4} value={form.systemPrompt} onChange={set("systemPrompt")} />
      </Field>
      <Field label="Config (JSON object)">
        <textarea className="mono" rows={8} value={form.config} onChange={set("config")} spellCheck={false} />
      </Field>
      <Field label="Sandbox config (optional JSON object)">
        <textarea className="mono" rows={3} value={form.sandbox} onChange={set("sandbox")} spellCheck={false} />
      </Field>
      <ErrorText error={checkError} fallback="" />
      <ErrorText error={save.error} fallback="Failed to save agent" />
      <div className="actions">
        <a className="button" href={href(agent ? fragments.agent(agent.id) : fragments.agents())}>
          Cancel
        </a>
        <button type="submit" className="primary" disabled={save.isPending}>
          {agent ? "Save" : "Add agent"}
        </button>
      </div>
    </form>
  );
}

// Values under names that suggest a credential are never shown whole.
function ConfigList({ config }: { config: unknown }) {
  const entries = config && typeof config === "object" && !Array.isArray(config) ? Object.entries(config) : [];
  if (entries.length === 0) return <EmptyState>No configuration entries.</EmptyState>;
  return (
    <dl className="config-list">
      {entries.map(([key, value]) => (
        <div key={key}>
          <dt>{key}</dt>
          <dd className="mono">{displayConfigValue(key, value)}</dd>
        </div>
      ))}
    </dl>
  );
}

export function AgentDetail({ agentId }: { agentId: string }) {
  const client = useQueryClient();
  const agent = useQuery({ queryKey: keys.agent(agentId), queryFn: () => api.agent(agentId) });
  const drivers = useQuery({ queryKey: keys.drivers(), queryFn: api.drivers });
  const [confirming, setConfirming] = useState(false);
  const remove = useMutation({
    mutationFn: () => api.deleteAgent(agentId),
    onSuccess: async () => {
      setConfirming(false);
      client.removeQueries({ queryKey: keys.agent(agentId) });
      await invalidate(client, keys.agents());
      navigate(fragments.agents());
    },
  });
  if (agent.data === undefined) return <NotLoaded read={agent} />;
  const a = agent.data;
  const driver = drivers.data?.find((d) => d.id === a.driver_id);
  const deleteError = remove.isError
    ? remove.error instanceof ApiError && remove.error.message.includes("409")
      ? "Cannot delete agent with active sessions."
      : errorMessage(remove.error, "Failed to delete")
    : null;
  return (
    <article className="panel detail">
      <ReadFailed reads={[agent, drivers]} />
      <header className="detail-head">
        <div>
          <h1>
            {a.name} {!a.enabled && <span className="badge">disabled</span>}
          </h1>
          {a.description && <p>{a.description}</p>}
          <p className="muted">
            Driver: {driver ? `${driver.name} (${platformName(driver.platform)})` : platformName(a.agent_type)}
          </p>
        </div>
        <div className="actions">
          <a className="button" href={href(fragments.editAgent(a.id))}>
            Edit
          </a>
          <button type="button" className="danger" onClick={() => setConfirming(true)}>
            Delete
          </button>
        </div>
      </header>
      {a.system_prompt && (
        <section>
          <h2>System prompt</h2>
          <pre className="prose-pre">{a.system_prompt}</pre>
        </section>
      )}
      <section>
        <h2>Configuration</h2>
        <ConfigList config={a.config} />
      </section>
      {a.sandbox_config != null && (
        <section>
          <h2>Sandbox configuration</h2>
          <ConfigList config={a.sandbox_config} />
        </section>
      )}
      <section>
        <h2>Recent executions</h2>
        <AgentExecutionList agentId={a.id} limit={10} empty="No executions for this agent yet." />
      </section>
      {confirming && (
        <ConfirmDialog
          title="Delete Agent"
          message={deleteQuestion(a.name, "? The agent will be removed from all views.")}
          busy={remove.isPending}
          error={deleteError}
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
