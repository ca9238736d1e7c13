import type {
  Agent,
  ConfigEntry,
  Driver,
  Execution,
  McpServer,
  PoolAgent,
  Project,
  ProjectMcpServer,
  WikiPage,
  WikiPageSummary,
  WikiRevisionDetail,
  WikiRevisionSummary,
} from "./types";

// The error every failed call surfaces: its message is what forms and lists show.
export class ApiError extends Error {
  readonly status: number;
  readonly body: string;
  readonly statusText: string;
  constructor(status: number, statusText: string, body: string) {
    super(`API ${status}: ${body === "" ? statusText : body}`);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    this.statusText = statusText;
  }

  // The server's {"error": ...} member when the body is such a document.
  jsonError(): unknown {
    try {
      const parsed: unknown = JSON.parse(this.body);
      if (parsed && typeof parsed === "object" && "error" in parsed) return (parsed as { error: unknown }).error;
    } catch {
      // Not JSON: there is no such member.
    }
    return undefined;
  }

  // What the operator reads: the server's own sentence when it sent one, the
  // plain text of a body that is neither JSON nor a page, else the status.
  displayText(): string {
    const member = this.jsonError();
    if (typeof member === "string" && member.trim() !== "") return member;
    const text = this.body.trim();
    if (text !== "" && !/^[[{<]/.test(text)) return text;
    return `${this.statusText.trim() || "Request failed"} (${this.status})`;
  }
}

// No answer at all: the request never reached the server or the connection
// broke. It keeps the browser's own words ("Failed to fetch") as its message.
export class UnreachableError extends Error {
  constructor(cause: unknown) {
    super(cause instanceof Error && cause.message ? cause.message : "Failed to fetch", { cause });
    this.name = "UnreachableError";
  }
}

// A failure that asking again later may cure: the server did not answer, or
// a gateway in front of it says that it cannot reach it.
export function isUnreachable(error: unknown): boolean {
  if (error instanceof ApiError) return error.status === 502 || error.status === 503 || error.status === 504;
  return error instanceof UnreachableError;
}

export function errorMessage(error: unknown, fallback: string): string {
  if (error instanceof ApiError) return error.displayText();
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

type Query = Record<string, string | number | undefined | null>;

export function buildPath(path: string, query?: Query): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null && value !== "") params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

interface CallOptions {
  method?: string;
  body?: unknown;
  noContent?: boolean;
  // Statuses whose JSON body is an answer rather than a failure.
  acceptStatuses?: readonly number[];
  fetchFn?: typeof fetch;
}

async function readJsonBody(response: Response): Promise<unknown> {
  const type = response.headers.get("content-type") ?? "";
  if (!type.includes("application/json")) return {};
  return response.json();
}

export async function call<T>(path: string, options: CallOptions = {}): Promise<T> {
  const fetchFn = options.fetchFn ?? fetch;
  const response = await fetchFn(`/api${path}`, {
    method: options.method ?? "GET",
    headers: { "Content-Type": "application/json" },
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
  }).catch((e: unknown) => {
    throw new UnreachableError(e);
  });
  if (options.acceptStatuses?.includes(response.status)) {
    return (await response.json()) as T;
  }
  if (!response.ok) {
    const text = await response.text().catch(() => "");
    throw new ApiError(response.status, response.statusText, text);
  }
  if (options.noContent) return undefined as T;
  return (await readJsonBody(response)) as T;
}

const enc = encodeURIComponent;

export interface WikiPutBody {
  title: string;
  body: string;
  summary?: string;
  revision_number?: number;
}

export const api = {
  projects: () => call<Project[]>("/projects"),
  project: (id: string) => call<Project>(`/projects/${enc(id)}`),
  createProject: (body: { name: string; path: string }) =>
    call<Project>("/projects", { method: "POST", body }),
  updateProject: (id: string, body: Partial<{ name: string; path: string }>) =>
    call<Project>(`/projects/${enc(id)}`, { method: "PATCH", body }),
  deleteProject: (id: string) => call<void>(`/projects/${enc(id)}`, { method: "DELETE", noContent: true }),

  projectAgents: (id: string) => call<PoolAgent[]>(`/projects/${enc(id)}/agents`),
  addProjectAgent: (id: string, agentId: string) =>
    call<void>(`/projects/${enc(id)}/agents`, { method: "POST", body: { agent_id: agentId }, noContent: true }),
  removeProjectAgent: (id: string, agentId: string) =>
    call<void>(`/projects/${enc(id)}/agents/${enc(agentId)}`, { method: "DELETE", noContent: true }),

  projectMcpServers: (id: string) => call<ProjectMcpServer[]>(`/projects/${enc(id)}/mcp-servers`),
  addProjectMcpServer: (id: string, serverId: string) =>
    call<void>(`/projects/${enc(id)}/mcp-servers`, {
      method: "POST",
      body: { mcp_server_id: serverId },
      noContent: true,
    }),
  removeProjectMcpServer: (id: string, serverId: string) =>
    call<void>(`/projects/${enc(id)}/mcp-servers/${enc(serverId)}`, { method: "DELETE", noContent: true }),

  drivers: () => call<Driver[]>("/drivers"),
  createDriver: (body: { name: string; platform: string }) => call<Driver>("/drivers", { method: "POST", body }),

  agents: () => call<Agent[]>("/agents"),
  agent: (id: string) => call<Agent>(`/agents/${enc(id)}`),
  createAgent: (body: {
    name: string;
    description: string | null;
    driver_id: string;
    config: unknown;
    sandbox_config: unknown;
    system_prompt: string | null;
  }) => call<Agent>("/agents", { method: "POST", body }),
  updateAgent: (id: string, body: Record<string, unknown>) =>
    call<Agent>(`/agents/${enc(id)}`, { method: "PATCH", body }),
  deleteAgent: (id: string) => call<void>(`/agents/${enc(id)}`, { method: "DELETE", noContent: true }),

  mcpServers: () => call<McpServer[]>("/mcp-servers"),
  createMcpServer: (body: { name: string; transport_type: string; config: unknown }) =>
    call<McpServer>("/mcp-servers", { method: "POST", body }),
  updateMcpServer: (id: string, body: { name: string; transport_type: string; config: unknown }) =>
    call<McpServer>(`/mcp-servers/${enc(id)}`, { method: "PATCH", body }),
  deleteMcpServer: (id: string) => call<void>(`/mcp-servers/${enc(id)}`, { method: "DELETE", noContent: true }),

  config: () => call<ConfigEntry[]>("/config"),
  saveConfig: (body: { name: string; value: string }) => call<ConfigEntry>("/config", { method: "POST", body }),

  executions: (query: { status?: string; limit?: number; project_id?: string } = {}) =>
    call<Execution[]>(buildPath("/executions", query)),

  // A diff too large to send answers 413 with a summary: that is a result.
  sessionDiff: <T>(sessionId: string, base?: string) =>
    call<T>(buildPath(`/sessions/${enc(sessionId)}/worktree/diff`, { base }), { acceptStatuses: [413] }),

  wikiPages: (projectId: string, q?: string) =>
    call<WikiPageSummary[]>(buildPath(`/projects/${enc(projectId)}/wiki/pages`, { q })),
  wikiPage: (projectId: string, slug: string) =>
    call<WikiPage>(`/projects/${enc(projectId)}/wiki/pages/${enc(slug)}`),
  putWikiPage: (projectId: string, slug: string, body: WikiPutBody) =>
    call<WikiPage>(`/projects/${enc(projectId)}/wiki/pages/${enc(slug)}`, { method: "PUT", body }),
  deleteWikiPage: (projectId: string, slug: string) =>
    call<void>(`/projects/${enc(projectId)}/wiki/pages/${enc(slug)}`, { method: "DELETE", noContent: true }),
  wikiRevisions: (projectId: string, slug: string) =>
    call<WikiRevisionSummary[]>(`/projects/${enc(projectId)}/wiki/pages/${enc(slug)}/revisions`),
  wikiRevision: (projectId: string, slug: string, rev: number) =>
    call<WikiRevisionDetail>(`/projects/${enc(projectId)}/wiki/pages/${enc(slug)}/revisions/${rev}`),
};
