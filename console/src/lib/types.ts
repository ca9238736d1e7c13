export type Platform = "claude_sdk" | "codex_sdk" | "copilot_sdk" | "opencode_sdk" | "acp" | "a2a";

export interface Project {
  id: string;
  name: string;
  path: string;
  settings: unknown;
  is_git: boolean;
  created_at: string;
  updated_at: string;
  warning?: string;
}

export interface Driver {
  id: string;
  name: string;
  platform: string;
  config: unknown;
  created_at: string;
  updated_at: string;
}

export interface Agent {
  id: string;
  name: string;
  description: string | null;
  agent_type: string;
  driver_id: string | null;
  config: unknown;
  sandbox_config: unknown;
  system_prompt: string | null;
  enabled: boolean;
  created_at: string;
  updated_at: string;
}

export interface PoolAgent {
  agent_id: string;
  name: string;
  description: string | null;
  agent_type: string;
}

export interface McpServer {
  id: string;
  name: string;
  transport_type: string;
  config: Record<string, unknown>;
  created_at: string;
  updated_at: string;
}

export interface ProjectMcpServer {
  mcp_server_id: string;
  name: string;
  transport_type: string;
  config: Record<string, unknown>;
}

export interface ConfigEntry {
  name: string;
  value: string;
  created_at: string;
  updated_at: string;
}

export interface Execution {
  id: string;
  project_id: string | null;
  status: string;
  title: string | null;
  metadata: unknown;
  created_at: string;
  updated_at: string;
}

export interface WikiPage {
  id: string;
  project_id: string;
  slug: string;
  title: string;
  body: string;
  revision_number: number;
  created_by?: string;
  updated_by?: string;
  created_at: string;
  updated_at: string;
  tags: string[];
}

export interface WikiPageSummary {
  slug: string;
  title: string;
  revision_number: number;
  updated_by?: string;
  updated_at: string;
  score?: number | null;
  tags: string[];
}

export interface WikiRevisionSummary {
  revision_number: number;
  title: string;
  summary?: string;
  created_by?: string;
  created_at: string;
}

export interface WikiRevisionDetail extends WikiRevisionSummary {
  body: string;
}
