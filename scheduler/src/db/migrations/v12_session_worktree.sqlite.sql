-- The worktree belongs to a session, not to its execution: the root sessions
-- take over the path their execution had.

ALTER TABLE sessions ADD COLUMN worktree_path TEXT;
UPDATE sessions
SET worktree_path = (SELECT e.worktree_path FROM executions e WHERE e.id = sessions.execution_id)
WHERE parent_session_id IS NULL
  AND execution_id IN (SELECT id FROM executions WHERE worktree_path IS NOT NULL);
ALTER TABLE executions DROP COLUMN worktree_path;

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES (12, CURRENT_TIMESTAMP);
