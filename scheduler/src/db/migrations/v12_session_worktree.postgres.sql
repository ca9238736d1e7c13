-- The worktree belongs to a session, not to its execution: the root sessions
-- take over the path their execution had.

ALTER TABLE sessions ADD COLUMN worktree_path TEXT;
UPDATE sessions
SET worktree_path = e.worktree_path
FROM executions e
WHERE e.id = sessions.execution_id
  AND sessions.parent_session_id IS NULL
  AND e.worktree_path IS NOT NULL;
ALTER TABLE executions DROP COLUMN worktree_path;

INSERT INTO schema_migrations (version, applied_at) VALUES (12, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
