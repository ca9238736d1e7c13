-- Workspaces become projects. The rebuilt tables keep their rows; the runner
-- switches foreign key enforcement off around this version, so dropping the
-- old tables neither cascades into nor blocks on the rows that point to them.

ALTER TABLE workspaces RENAME TO projects;
ALTER TABLE projects RENAME COLUMN project_path TO path;
ALTER TABLE projects ADD COLUMN deleted_at TIMESTAMP;
DROP INDEX IF EXISTS idx_workspaces_project_path;
CREATE INDEX idx_projects_path ON projects (path);

ALTER TABLE sessions ADD COLUMN cwd TEXT;

CREATE TABLE executions_new (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    parent_execution_id TEXT REFERENCES executions_new(id) ON DELETE CASCADE,
    context_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'submitted'
        CHECK (status IN ('submitted', 'working', 'input-required', 'completed', 'failed', 'canceled')),
    title TEXT,
    input TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    worktree_path TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at TIMESTAMP
);
INSERT INTO executions_new (id, project_id, parent_execution_id, context_id, status, title, input, metadata,
                            worktree_path, created_at, updated_at, completed_at)
SELECT id, workspace_id, parent_execution_id, context_id, status, title, input, metadata,
       NULL, created_at, updated_at, completed_at
FROM executions;
DROP TABLE executions;
ALTER TABLE executions_new RENAME TO executions;
CREATE INDEX idx_executions_project_id ON executions (project_id);
CREATE INDEX idx_executions_status ON executions (status);
CREATE INDEX idx_executions_context_id ON executions (context_id);
CREATE INDEX idx_executions_created_at ON executions (created_at);

CREATE TABLE artifacts_new (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
    artifact_type TEXT NOT NULL CHECK (artifact_type IN ('file', 'commit', 'url')),
    name TEXT NOT NULL,
    description TEXT,
    reference TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO artifacts_new (id, project_id, session_id, artifact_type, name, description, reference, metadata,
                           created_at)
SELECT id, workspace_id, session_id, artifact_type, name, description, reference, metadata, created_at
FROM artifacts;
DROP TABLE artifacts;
ALTER TABLE artifacts_new RENAME TO artifacts;
CREATE INDEX idx_artifacts_project_id ON artifacts (project_id);
CREATE INDEX idx_artifacts_session_id ON artifacts (session_id);

-- Agent names become unique among live rows only.
CREATE TABLE agents_new (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    agent_type TEXT NOT NULL CHECK (agent_type IN ('claude_sdk', 'codex_sdk', 'copilot_sdk', 'opencode_sdk', 'acp', 'a2a')),
    config TEXT NOT NULL,
    sandbox_config TEXT,
    enabled BOOLEAN NOT NULL DEFAULT true,
    deleted_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO agents_new (id, name, description, agent_type, config, sandbox_config, enabled, deleted_at,
                        created_at, updated_at)
SELECT id, name, description, agent_type, config, sandbox_config, enabled, NULL, created_at, updated_at
FROM agents;
DROP TABLE agents;
ALTER TABLE agents_new RENAME TO agents;
CREATE INDEX idx_agents_enabled ON agents (enabled);
CREATE UNIQUE INDEX idx_agents_name_active ON agents (name) WHERE deleted_at IS NULL;

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (2, CURRENT_TIMESTAMP);
