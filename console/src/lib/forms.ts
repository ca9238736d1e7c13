import type { McpServer } from "./types";

export const PLATFORMS = ["claude_sdk", "codex_sdk", "copilot_sdk", "opencode_sdk", "acp", "a2a"] as const;

const PLATFORM_NAMES: Record<string, string> = {
  claude_sdk: "Claude",
  codex_sdk: "Codex",
  copilot_sdk: "Copilot",
  opencode_sdk: "OpenCode",
  acp: "ACP",
  a2a: "A2A",
};

const PLATFORM_CHOICE_NAMES: Record<string, string> = {
  claude_sdk: "Claude SDK",
  codex_sdk: "Codex SDK",
  copilot_sdk: "Copilot SDK",
  opencode_sdk: "OpenCode SDK",
  acp: "ACP",
  a2a: "A2A",
};

export function platformName(platform: string): string {
  return PLATFORM_NAMES[platform] ?? platform;
}

export function platformChoiceName(platform: string): string {
  return PLATFORM_CHOICE_NAMES[platform] ?? platform;
}

export interface AgentTemplate {
  label: string;
  platform: string;
  description: string;
  config: Record<string, unknown>;
}

export const AGENT_TEMPLATES: readonly AgentTemplate[] = [
  {
    label: "Claude Code",
    platform: "claude_sdk",
    description: "Claude Code via Agent SDK",
    config: { command: "claude", args: [], timeout: 300, env: {}, state_dir: "~/.claude" },
  },
  {
    label: "Copilot",
    platform: "copilot_sdk",
    description: "GitHub Copilot Coding Agent",
    config: { command: "copilot-agent", args: [], timeout: 300, env: {} },
  },
  {
    label: "Codex",
    platform: "codex_sdk",
    description: "OpenAI Codex CLI Agent",
    config: { command: "codex", args: [], timeout: 300, env: {} },
  },
  {
    label: "OpenCode",
    platform: "opencode_sdk",
    description: "OpenCode Agent",
    config: { command: "opencode", args: [], timeout: 300, env: {} },
  },
];

const SECRET_KEY = /key|token|secret/i;
const MASK = "●●●●●●";

export function isSecretKey(key: string): boolean {
  return SECRET_KEY.test(key);
}

export function maskSecret(value: string): string {
  return value.length > 8 ? MASK + value.slice(-4) : MASK;
}

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  const text = JSON.stringify(value, null, typeof value === "object" && value !== null ? 2 : undefined);
  return text ?? String(value);
}

// Credentials usually sit one level down (env: {API_KEY: ...}), so members
// with secret-sounding names are masked at every depth, not only at the top.
function maskNested(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskNested);
  if (value && typeof value === "object") {
    return Object.fromEntries(
      Object.entries(value).map(([k, v]) => [k, isSecretKey(k) ? maskSecret(asText(v)) : maskNested(v)]),
    );
  }
  return value;
}

// How one top-level configuration value is shown on the agent's page.
export function displayConfigValue(key: string, value: unknown): string {
  if (isSecretKey(key)) return maskSecret(asText(value));
  return asText(maskNested(value));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

export function parseAgentConfig(text: string): Parsed<Record<string, unknown>> {
  if (text.trim() === "") return { ok: false, error: "Config is required" };
  try {
    const value: unknown = JSON.parse(text);
    return isPlainObject(value) ? { ok: true, value } : { ok: false, error: "Invalid JSON object" };
  } catch {
    return { ok: false, error: "Invalid JSON object" };
  }
}

export function parseSandboxConfig(text: string): Parsed<Record<string, unknown> | null> {
  if (text.trim() === "") return { ok: true, value: null };
  return parseAgentConfig(text);
}

export const RESERVED_SERVER_NAME = "loomwright";

export interface McpServerInput {
  name: string;
  transport_type: "stdio" | "http";
  config: Record<string, unknown>;
}

// The MCP server editor's text: one member named after the server, holding its
// type and the rest of its configuration. Checked in this order before sending.
export function parseMcpServerText(text: string): Parsed<McpServerInput> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: "Invalid JSON" };
  }
  if (!isPlainObject(value)) return { ok: false, error: "Config must be a JSON object" };
  const names = Object.keys(value);
  if (names.length === 0) return { ok: false, error: "Config must have exactly one server entry" };
  if (names.length > 1) {
    return { ok: false, error: "Config must have exactly one server entry (multiple servers found)" };
  }
  const name = names[0];
  if (name === RESERVED_SERVER_NAME) return { ok: false, error: `Server name "${RESERVED_SERVER_NAME}" is reserved` };
  const server = value[name];
  if (!isPlainObject(server)) return { ok: false, error: "Server config must be an object" };
  if (!("type" in server)) return { ok: false, error: 'Server config must have a "type" field' };
  const { type, ...config } = server;
  if (type !== "stdio" && type !== "http") return { ok: false, error: 'Server type must be "stdio" or "http"' };
  return { ok: true, value: { name, transport_type: type, config } };
}

export function mcpServerText(server: Pick<McpServer, "name" | "transport_type" | "config">): string {
  return JSON.stringify({ [server.name]: { type: server.transport_type, ...server.config } }, null, 2);
}

export function mcpServerSummary(server: Pick<McpServer, "transport_type" | "config">): string {
  const config = server.config ?? {};
  if (server.transport_type === "stdio") {
    const args = Array.isArray(config.args) ? config.args.map(String) : [];
    return [String(config.command ?? ""), ...args].join(" ").trim();
  }
  return String(config.url ?? "");
}

export const SLUG_PATTERN = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;

export function proposeSlug(text: string): string {
  return text
    .toLowerCase()
    .replace(/\s+/g, "-")
    .replace(/[^a-z0-9-]/g, "");
}

export function slugError(slug: string): string | null {
  if (slug === "") return "Slug is required";
  if (!SLUG_PATTERN.test(slug)) return "Lowercase letters, numbers, hyphens only";
  return null;
}

// 32-bit string hash (h = h * 31 + code unit, wrapping) mapped to a hue.
export function projectHue(projectId: string): number {
  let h = 0;
  for (let i = 0; i < projectId.length; i += 1) h = (Math.imul(h, 31) + projectId.charCodeAt(i)) | 0;
  return ((h % 360) + 360) % 360;
}

// Only the fields that differ from the stored record are sent on save.
export function changedFields<T extends Record<string, unknown>>(original: T, edited: T): Partial<T> {
  const out: Partial<T> = {};
  for (const key of Object.keys(edited) as (keyof T)[]) {
    if (JSON.stringify(original[key]) !== JSON.stringify(edited[key])) out[key] = edited[key];
  }
  return out;
}

export function configLabel(name: string): string {
  switch (name) {
    case "briefing.delegation":
      return "Delegation Briefing";
    case "briefing.escalate":
      return "Escalate Briefing";
    case "briefing.rest_api":
      return "REST API Briefing";
    default:
      return name;
  }
}

export function deleteQuestion(name: string, rest: string): string {
  return `Are you sure you want to delete "${name}"${rest}`;
}
