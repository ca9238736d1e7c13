-- Project wiki: one live page per project and slug, and an immutable snapshot
-- per revision. revision_number is the optimistic concurrency counter.

CREATE TABLE wiki_pages (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id),
    slug TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    revision_number INTEGER NOT NULL DEFAULT 1,
    created_by TEXT,
    updated_by TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMPTZ
);
CREATE UNIQUE INDEX idx_wiki_pages_project_slug ON wiki_pages (project_id, slug) WHERE deleted_at IS NULL;
CREATE INDEX idx_wiki_pages_project_id ON wiki_pages (project_id, deleted_at);

CREATE TABLE wiki_page_revisions (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL REFERENCES wiki_pages(id),
    revision_number INTEGER NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    summary TEXT,
    created_by TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_wiki_revisions_page_id ON wiki_page_revisions (page_id);
CREATE UNIQUE INDEX idx_wiki_revisions_page_rev ON wiki_page_revisions (page_id, revision_number);

INSERT INTO schema_migrations (version, applied_at) VALUES (9, CURRENT_TIMESTAMP) ON CONFLICT (version) DO NOTHING;
