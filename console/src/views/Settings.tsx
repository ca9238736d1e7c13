import { useEffect, useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api, errorMessage } from "../lib/api";
import { invalidate, keys } from "../lib/queries";
import { useUnsavedGuard } from "../lib/guard";
import {
  configLabel,
  mcpServerSummary,
  mcpServerText,
  parseMcpServerText,
  PLATFORMS,
  platformChoiceName,
} from "../lib/forms";
import type { ConfigEntry, McpServer } from "../lib/types";
import { ConfirmDialog, EmptyState, ErrorText, Field, Loading, ReadFailed } from "../components/ui";

export function SettingsView() {
  return (
    <div className="settings">
      <h1>Settings</h1>
      <ConfigEntries />
      <McpServers />
      <Drivers />
    </div>
  );
}

function ConfigEntries() {
  const config = useQuery({ queryKey: keys.config(), queryFn: api.config });
  return (
    <section className="panel">
      <h2>Configuration</h2>
      {config.isPending && <Loading />}
      <ReadFailed reads={[config]} />
      {config.data && config.data.length === 0 && (
        <EmptyState>No configuration entries. Config will appear here once seeded.</EmptyState>
      )}
      {config.data?.map((entry) => <ConfigEntryEditor key={entry.name} entry={entry} />)}
    </section>
  );
}

function ConfigEntryEditor({ entry }: { entry: ConfigEntry }) {
  const client = useQueryClient();
  const [value, setValue] = useState(entry.value);
  const [note, setNote] = useState<"Saved" | "Save failed" | null>(null);
  useUnsavedGuard(value !== entry.value);
  const save = useMutation({
    mutationFn: () => api.saveConfig({ name: entry.name, value }),
    onSuccess: async () => {
      setNote("Saved");
      await invalidate(client, keys.config());
    },
    onError: () => setNote("Save failed"),
  });
  useEffect(() => {
    if (note !== "Saved") return undefined;
    const timer = window.setTimeout(() => setNote(null), 2000);
    return () => window.clearTimeout(timer);
  }, [note]);
  const id = `config-${entry.name}`;
  return (
    <div className="config-entry">
      <label htmlFor={id} className="field-label">
        {configLabel(entry.name)}
      </label>
      <textarea id={id} rows={Math.min(12, Math.max(2, entry.value.split("\n").length + 1, Math.ceil(entry.value.length / 90)))} value={value} onChange={(e) => setValue(e.target.value)} />
      <div className="actions">
        {note && (
          <span className={note === "Saved" ? "ok" : "error"} role="status">
            {note}
          </span>
        )}
        <button type="button" className="primary" disabled={value === entry.value || save.isPending} onClick={() => save.mutate()}>
          Save
        </button>
      </div>
    </div>
  );
}

const NEW_SERVER_TEXT = JSON.stringify({ "server-name": { type: "stdio", command: "", args: [] } }, null, 2);

function McpServers() {
  const client = useQueryClient();
  const servers = useQuery({ queryKey: keys.mcpServers(), queryFn: api.mcpServers });
  const [editing, setEditing] = useState<McpServer | "new" | null>(null);
  const [deleting, setDeleting] = useState<McpServer | null>(null);
  const remove = useMutation({
    mutationFn: (server: McpServer) => api.deleteMcpServer(server.id),
    onSuccess: async () => {
      setDeleting(null);
      await invalidate(client, keys.mcpServers());
    },
  });
  return (
    <section className="panel">
      <div className="list-head">
        <h2>MCP servers</h2>
        {editing === null && (
          <button type="button" className="primary" onClick={() => setEditing("new")}>
            Add MCP server
          </button>
        )}
      </div>
      {servers.isPending && <Loading />}
      <ReadFailed reads={[servers]} />
      {servers.data && servers.data.length === 0 && <EmptyState>No MCP servers yet.</EmptyState>}
      {servers.data && servers.data.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Type</th>
              <th scope="col">Summary</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {servers.data.map((s) => (
              <tr key={s.id}>
                <td>{s.name}</td>
                <td>{s.transport_type === "http" ? "HTTP" : "stdio"}</td>
                <td className="mono">{mcpServerSummary(s)}</td>
                <td className="row-actions">
                  <button type="button" className="small" aria-label={`Edit ${s.name}`} onClick={() => setEditing(s)}>
                    Edit
                  </button>
                  <button
                    type="button"
                    className="small danger"
                    aria-label={`Delete ${s.name}`}
                    onClick={() => setDeleting(s)}
                  >
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {editing !== null && (
        <McpServerEditor
          key={editing === "new" ? "new" : editing.id}
          server={editing === "new" ? null : editing}
          onDone={() => setEditing(null)}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete MCP Server"
          message={`Are you sure you want to delete "${deleting.name}"?`}
          busy={remove.isPending}
          error={remove.isError ? errorMessage(remove.error, "Delete failed") : null}
          onConfirm={() => remove.mutate(deleting)}
          onCancel={() => {
            remove.reset();
            setDeleting(null);
          }}
        />
      )}
    </section>
  );
}

function McpServerEditor({ server, onDone }: { server: McpServer | null; onDone: () => void }) {
  const client = useQueryClient();
  const initial = server ? mcpServerText(server) : NEW_SERVER_TEXT;
  const [text, setText] = useState(initial);
  const [checkError, setCheckError] = useState<string | null>(null);
  useUnsavedGuard(text !== initial);
  const save = useMutation({
    mutationFn: (body: { name: string; transport_type: string; config: unknown }) =>
      server ? api.updateMcpServer(server.id, body) : api.createMcpServer(body),
    onSuccess: async () => {
      await invalidate(client, keys.mcpServers());
      onDone();
    },
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const parsed = parseMcpServerText(text);
    if (!parsed.ok) {
      setCheckError(parsed.error);
      return;
    }
    setCheckError(null);
    save.mutate(parsed.value);
  };
  return (
    <form className="form subpanel" onSubmit={submit}>
      <h3>{server ? `Edit ${server.name}` : "Add MCP server"}</h3>
      <Field
        label="Server definition (JSON)"
        hint='One member named after the server, with "type" ("stdio" or "http") and its settings.'
      >
        <textarea
          className="mono"
          rows={10}
          value={text}
          spellCheck={false}
          onChange={(e) => {
            setText(e.target.value);
            setCheckError(null);
          }}
        />
      </Field>
      <ErrorText error={checkError} fallback="" />
      <ErrorText error={save.error} fallback="Operation failed" />
      <div className="actions">
        <button type="button" onClick={onDone}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={save.isPending}>
          Save server
        </button>
      </div>
    </form>
  );
}

function Drivers() {
  const client = useQueryClient();
  const drivers = useQuery({ queryKey: keys.drivers(), queryFn: api.drivers });
  const [name, setName] = useState("");
  // A platform has at most one driver, so only free platforms are offered.
  const free = PLATFORMS.filter((p) => !drivers.data?.some((d) => d.platform === p));
  const [chosen, setPlatform] = useState<string>("");
  const platform = free.includes(chosen as (typeof PLATFORMS)[number]) ? chosen : (free[0] ?? "");
  const create = useMutation({
    mutationFn: () => api.createDriver({ name: name.trim(), platform }),
    onSuccess: async () => {
      setName("");
      await invalidate(client, keys.drivers());
    },
  });
  return (
    <section className="panel">
      <h2>Drivers</h2>
      {drivers.isPending && <Loading />}
      <ReadFailed reads={[drivers]} />
      {drivers.data && drivers.data.length === 0 && <EmptyState>No drivers yet.</EmptyState>}
      <ul className="rows">
        {drivers.data?.map((d) => (
          <li key={d.id}>
            <span>{d.name}</span>
            <span className="muted">{platformChoiceName(d.platform)}</span>
          </li>
        ))}
      </ul>
      {drivers.data && free.length === 0 && <p className="muted">Every platform has its driver.</p>}
      <form
        hidden={free.length === 0}
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) create.mutate();
        }}
      >
        <label className="field inline">
          <span className="field-label">Driver name</span>
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field inline">
          <span className="field-label">Platform</span>
          <select value={platform} onChange={(e) => setPlatform(e.target.value)}>
            {free.map((p) => (
              <option key={p} value={p}>
                {platformChoiceName(p)}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" className="primary" disabled={!name.trim() || !platform || create.isPending}>
          Add driver
        </button>
      </form>
      <ErrorText error={create.error} fallback="Operation failed" />
    </section>
  );
}
