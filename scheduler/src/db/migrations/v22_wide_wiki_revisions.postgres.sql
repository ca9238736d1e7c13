-- A page's revision number is a signed 64-bit counter, as the API reads and
-- writes it: the page's and the archive's columns become 64-bit, so a number
-- past 2^31 is compared and looked up like any other instead of failing.

ALTER TABLE wiki_pages ALTER COLUMN revision_number TYPE BIGINT;
ALTER TABLE wiki_page_revisions ALTER COLUMN revision_number TYPE BIGINT;

INSERT INTO schema_migrations (version, applied_at) VALUES (22, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
