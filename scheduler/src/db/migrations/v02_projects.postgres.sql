-- Workspaces become projects; columns are renamed and added in place.

ALTER TABLE workspaces RENAME TO projects;
ALTER TABLE projects RENAME COLUMN project_path TO path;
ALTER TABLE projects ADD COLUMN deleted_at TIMESTAMP;
DROP INDEX IF EXISTS idx_workspaces_project_path;
CREATE INDEX idx_projects_path ON projects (path);

ALTER TABLE sessions ADD COLUMN cwd TEXT;

ALTER TABLE executions RENAME COLUMN workspace_id TO project_id;
ALTER TABLE executions ADD COLUMN worktree_path TEXT;
ALTER TABLE artifacts RENAME COLUMN workspace_id TO project_id;

-- Agent names become unique among live rows only.
ALTER TABLE agents DROP CONSTRAINT IF EXISTS agents_name_key;
DROP INDEX IF EXISTS agents_name_key;
ALTER TABLE agents ADD COLUMN deleted_at TIMESTAMP;
CREATE UNIQUE INDEX idx_agents_name_active ON agents (name) WHERE deleted_at IS NULL;

DROP INDEX IF EXISTS idx_executions_workspace_id;
DROP INDEX IF EXISTS idx_artifacts_workspace_id;
CREATE INDEX idx_executions_project_id ON executions (project_id);
CREATE INDEX idx_artifacts_project_id ON artifacts (project_id);

INSERT INTO schema_migrations (version, applied_at) VALUES (2, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
