-- Event and task ids and message numbers outlive 32 bits in a long-lived
-- deployment: the columns and the sequences behind the ids become 64-bit.

ALTER TABLE events ALTER COLUMN id TYPE BIGINT;
ALTER SEQUENCE events_id_seq AS BIGINT;
ALTER TABLE events ALTER COLUMN msg_seq TYPE BIGINT;
ALTER TABLE task_queue ALTER COLUMN id TYPE BIGINT;
ALTER SEQUENCE task_queue_id_seq AS BIGINT;

INSERT INTO schema_migrations (version, applied_at) VALUES (19, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
