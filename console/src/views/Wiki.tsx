import { useEffect, useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api, ApiError, errorMessage } from "../lib/api";
import { invalidate, isNotFound, keys } from "../lib/queries";
import { fragments, navigate, parseRoute } from "../lib/routes";
import { deleteQuestion, projectHue, proposeSlug, slugError } from "../lib/forms";
import {
  addSearchTab,
  canClose,
  closeTab,
  loadTabs,
  openPageTab,
  saveTabs,
  updateTab,
  type PageTab,
  type SearchTab,
  type WikiTabsState,
} from "../lib/wikiTabs";
import type { Project, WikiPage } from "../lib/types";
import { ChoiceDialog, ConfirmDialog, EmptyState, ErrorText, Field, formatTime, Loading, NotLoaded, ReadFailed } from "../components/ui";
import { Markdown } from "../markdown/Markdown";
import { revisionHistory } from "./wikiHistory";

export function WikiView({ page }: { page?: { projectId: string; slug: string } }) {
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const [state, setState] = useState<WikiTabsState>(loadTabs);
  const change = (next: (s: WikiTabsState) => WikiTabsState) =>
    setState((s) => {
      const n = next(s);
      saveTabs(n);
      return n;
    });

  const projectName = (id: string) => projects.data?.find((p) => p.id === id)?.name ?? id;

  // Arriving at a page fragment opens that page's tab.
  const routeProject = page?.projectId;
  const routeSlug = page?.slug;
  useEffect(() => {
    if (routeProject && routeSlug) {
      change((s) => openPageTab(s, { projectId: routeProject, projectName: routeProject, slug: routeSlug }));
    }
  }, [routeProject, routeSlug]);

  // The fragment follows the active tab.
  const active = state.tabs.find((t) => t.id === state.activeId) ?? state.tabs[0];
  useEffect(() => {
    const wanted = active.type === "page" ? fragments.wikiPage(active.projectId, active.slug) : fragments.wiki();
    const current = parseRoute(window.location.hash);
    const same =
      active.type === "page"
        ? current.wikiPage?.projectId === active.projectId && current.wikiPage?.slug === active.slug
        : current.section === "wiki" && !current.wikiPage;
    if (!same) navigate(wanted);
  }, [active]);

  // Page tabs opened from a fragment learn their project's name once it is known.
  useEffect(() => {
    if (!projects.data) return;
    const stale = state.tabs.filter((t): t is PageTab =>
        t.type === "page" && t.projectName === t.projectId && projects.data.some((p) => p.id === t.projectId),
    );
    if (stale.length === 0) return;
    change((s) =>
      stale.reduce((acc, t) => updateTab(acc, t.id, { projectName: projectName(t.projectId) }), s),
    );
  }, [projects.data, state.tabs]);

  return (
    <div className="wiki">
      <div className="tabs" role="tablist" aria-label="Wiki tabs">
        {state.tabs.map((tab) => (
          <div key={tab.id} className={`tab ${tab.id === active.id ? "active" : ""}`}>
            <button
              type="button"
              role="tab"
              aria-selected={tab.id === active.id}
              className="tab-button"
              onClick={() => change((s) => ({ ...s, activeId: tab.id }))}
              onAuxClick={(e) => {
                if (e.button === 1) {
                  e.preventDefault();
                  change((s) => closeTab(s, tab.id));
                }
              }}
            >
              {tab.type === "page" && (
                <span className="dot" aria-hidden="true" style={{ background: `hsl(${projectHue(tab.projectId)} 65% 55%)` }} />
              )}
              {tab.title}
              {tab.type === "page" && tab.editorDraft !== undefined && <span aria-label="unsaved"> •</span>}
            </button>
            {canClose(state, tab.id) && (
              <button
                type="button"
                className="tab-close"
                aria-label={`Close tab ${tab.title}`}
                onClick={() => change((s) => closeTab(s, tab.id))}
              >
                ×
              </button>
            )}
          </div>
        ))}
        <button type="button" className="tab-new" aria-label="New search tab" onClick={() => change((s) => addSearchTab(s))}>
          +
        </button>
      </div>
      <div className="tab-panel" role="tabpanel">
        {active.type === "search" ? (
          <SearchTabView
            key={active.id}
            tab={active}
            projects={projects.data}
            projectsError={projects.error}
            onProject={(projectId) => change((s) => updateTab(s, active.id, { projectId }))}
            onOpen={(p) => change((s) => openPageTab(s, p))}
          />
        ) : (
          <PageTabView
            key={active.id}
            tab={active}
            update={(patch) => change((s) => updateTab(s, active.id, patch))}
            close={() => change((s) => (canClose(s, active.id) ? closeTab(s, active.id) : s))}
          />
        )}
      </div>
    </div>
  );
}

function useDebounced<T>(value: T, ms: number): T {
  const [debounced, setDebounced] = useState(value);
  useEffect(() => {
    const timer = window.setTimeout(() => setDebounced(value), ms);
    return () => window.clearTimeout(timer);
  }, [value, ms]);
  return debounced;
}

function SearchTabView({
  tab,
  projects,
  projectsError,
  onProject,
  onOpen,
}: {
  tab: SearchTab;
  projects?: Project[];
  projectsError: unknown;
  onProject: (projectId: string) => void;
  onOpen: (page: { projectId: string; projectName: string; slug: string; title?: string; isCreate?: boolean }) => void;
}) {
  const projectId = tab.projectId ?? projects?.[0]?.id ?? null;
  const project = projects?.find((p) => p.id === projectId);
  const [text, setText] = useState("");
  const query = useDebounced(text.trim(), 250);
  const pages = useQuery({
    queryKey: keys.wikiPages(projectId ?? "", query),
    queryFn: () => api.wikiPages(projectId as string, query || undefined),
    enabled: projectId !== null,
  });
  const [creating, setCreating] = useState<string | null>(null);
  const createError = creating === null ? null : slugError(creating);
  const create = (e: FormEvent) => {
    e.preventDefault();
    if (creating === null || createError || !projectId) return;
    onOpen({ projectId, projectName: project?.name ?? projectId, slug: creating, isCreate: true });
  };

  let list;
  if (!projectId) list = <EmptyState>Select a project to browse wiki pages.</EmptyState>;
  else if (pages.data === undefined)
    list = pages.error ? (
      <p className="error" role="alert">
        Failed to load pages: {errorMessage(pages.error, "")}
      </p>
    ) : (
      <Loading />
    );
  else if (pages.data.length === 0)
    list = <EmptyState>{query ? `No pages matching "${query}".` : "No wiki pages yet."}</EmptyState>;
  else
    list = (
      <ul className="item-list wiki-list">
        {pages.data.map((p) => (
          <li key={p.slug}>
            <button
              type="button"
              className="list-button"
              onClick={() => onOpen({ projectId, projectName: project?.name ?? projectId, slug: p.slug, title: p.title })}
            >
              <span className="item-title">{p.title}</span>
              <span className="item-sub">
                <span className="mono">{p.slug}</span> · rev {p.revision_number} · {formatTime(p.updated_at)}
              </span>
            </button>
          </li>
        ))}
      </ul>
    );

  return (
    <section className="panel wiki-search">
      <div className="search-bar">
        <label className="field inline">
          <span className="field-label">Project</span>
          <select value={projectId ?? ""} onChange={(e) => onProject(e.target.value)}>
            {!projects?.length && <option value="">No projects</option>}
            {projects?.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field inline grow">
          <span className="field-label">Search</span>
          <input type="search" value={text} onChange={(e) => setText(e.target.value)} placeholder="Search pages" />
        </label>
        <button type="button" disabled={!projectId} onClick={() => setCreating(proposeSlug(text.trim()))}>
          Create new page
        </button>
      </div>
      {projectsError ? <ErrorText error={projectsError} fallback="Failed to load" /> : null}
      {creating !== null && (
        <form className="inline-form create-page" onSubmit={create}>
          <label className="field inline grow">
            <span className="field-label">New page slug</span>
            <input
              value={creating}
              onChange={(e) => setCreating(e.target.value)}
              aria-invalid={createError !== null}
              autoFocus
              spellCheck={false}
            />
          </label>
          <button type="submit" className="primary" disabled={createError !== null}>
            Create
          </button>
          <button type="button" onClick={() => setCreating(null)}>
            Cancel
          </button>
          {createError && (
            <p className="error" role="alert">
              {createError}
            </p>
          )}
        </form>
      )}
      {pages.data !== undefined && <ReadFailed reads={[pages]} />}
      {list}
    </section>
  );
}

interface Conflict {
  latest: WikiPage;
}

function PageTabView({
  tab,
  update,
  close,
}: {
  tab: PageTab;
  update: (patch: Partial<PageTab>) => void;
  close: () => void;
}) {
  const client = useQueryClient();
  const page = useQuery({
    queryKey: keys.wikiPage(tab.projectId, tab.slug),
    queryFn: () => api.wikiPage(tab.projectId, tab.slug),
    retry: (count, error) => !isNotFound(error) && count < 1,
  });
  const [panel, setPanel] = useState<"page" | "history" | { revision: number }>("page");
  const [confirming, setConfirming] = useState(false);
  const editing = tab.editorDraft !== undefined;
  const missingForCreate = tab.isCreate && page.isError && isNotFound(page.error);

  useEffect(() => {
    if (page.data && (page.data.title !== tab.title || tab.isCreate) && !editing) {
      update({ title: page.data.title, isCreate: false });
    }
  }, [page.data]);

  const remove = useMutation({
    mutationFn: () => api.deleteWikiPage(tab.projectId, tab.slug),
    onSuccess: async () => {
      setConfirming(false);
      client.removeQueries({ queryKey: keys.wikiPage(tab.projectId, tab.slug) });
      await invalidate(
        client,
        keys.wikiPagesAll(tab.projectId),
        keys.wikiRevisions(tab.projectId, tab.slug),
        keys.wikiRevisionsAll(tab.projectId, tab.slug),
      );
      close();
    },
  });

  if (editing || missingForCreate) {
    return <PageEditor tab={tab} current={page.data} update={update} />;
  }
  if (page.data === undefined) return <NotLoaded read={page} />;
  const p = page.data;
  const startEdit = () =>
    update({ editorDraft: p.body, editorDraftTitle: p.title, editorBaseRevision: p.revision_number });

  return (
    <article className="panel wiki-page">
      <ReadFailed reads={[page]} />
      <header className="detail-head">
        <div>
          <h1>{p.title}</h1>
          <p className="muted">
            {tab.projectName} · rev {p.revision_number} · {formatTime(p.updated_at)}
            {p.updated_by ? ` · ${p.updated_by}` : ""}
          </p>
          {p.tags.length > 0 && (
            <p className="chips">
              {p.tags.map((t) => (
                <span key={t} className="badge">
                  {t}
                </span>
              ))}
            </p>
          )}
        </div>
        <div className="actions">
          <button type="button" onClick={startEdit}>
            Edit
          </button>
          <button
            type="button"
            aria-pressed={panel !== "page"}
            onClick={() => setPanel(panel === "page" ? "history" : "page")}
          >
            History
          </button>
          <button type="button" className="danger" onClick={() => setConfirming(true)}>
            Delete
          </button>
        </div>
      </header>
      {panel === "page" && <Markdown source={p.body} wikiProjectId={tab.projectId} />}
      {panel === "history" && (
        <Revisions
          projectId={tab.projectId}
          page={p}
          onOpen={(revision) => setPanel(revision === p.revision_number ? "page" : { revision })}
        />
      )}
      {typeof panel === "object" && (
        <RevisionView
          projectId={tab.projectId}
          slug={tab.slug}
          revision={panel.revision}
          onBack={() => setPanel("history")}
        />
      )}
      {confirming && (
        <ConfirmDialog
          title="Delete Wiki Page"
          message={deleteQuestion(p.slug, "? This action cannot be undone.")}
          busy={remove.isPending}
          error={remove.isError ? errorMessage(remove.error, "Failed to delete") : null}
          onConfirm={() => remove.mutate()}
          onCancel={() => {
            remove.reset();
            setConfirming(false);
          }}
        />
      )}
    </article>
  );
}

function Revisions({ projectId, page, onOpen }: { projectId: string; page: WikiPage; onOpen: (rev: number) => void }) {
  const revisions = useQuery({
    queryKey: keys.wikiRevisions(projectId, page.slug),
    queryFn: () => api.wikiRevisions(projectId, page.slug),
  });
  if (revisions.data === undefined) return <NotLoaded read={revisions} />;
  return (
    <section>
      <h2>History</h2>
      <ReadFailed reads={[revisions]} />
      <ul className="rows revisions">
        {revisionHistory(page, revisions.data).map((r) => (
          <li key={r.revision}>
            <button type="button" className="link" onClick={() => onOpen(r.revision)}>
              Rev {r.revision}
            </button>
            {r.current && <span className="badge">current</span>}
            <span className="muted">{formatTime(r.time)}</span>
            <span>{r.summary ?? ""}</span>
            <span className="muted">{r.author ?? ""}</span>
          </li>
        ))}
      </ul>
      {revisions.data.length === 0 && <EmptyState>No earlier revisions.</EmptyState>}
    </section>
  );
}

function RevisionView({
  projectId,
  slug,
  revision,
  onBack,
}: {
  projectId: string;
  slug: string;
  revision: number;
  onBack: () => void;
}) {
  const rev = useQuery({
    queryKey: keys.wikiRevision(projectId, slug, revision),
    queryFn: () => api.wikiRevision(projectId, slug, revision),
  });
  return (
    <section className="revision">
      <div className="detail-head">
        <h2>Revision {revision}</h2>
        <button type="button" onClick={onBack}>
          Back to history
        </button>
      </div>
      {rev.isPending && <Loading />}
      <ReadFailed reads={[rev]} />
      {rev.data && (
        <>
          <p className="muted">
            {/* The archive's time is when this version was replaced, not made. */}
            {rev.data.title} · replaced {formatTime(rev.data.created_at)}
          </p>
          <Markdown source={rev.data.body} wikiProjectId={projectId} />
        </>
      )}
    </section>
  );
}

function conflictPage(error: ApiError): WikiPage | null {
  try {
    const parsed = JSON.parse(error.body) as { current_page?: WikiPage };
    return parsed.current_page ?? null;
  } catch {
    return null;
  }
}

function PageEditor({
  tab,
  current,
  update,
}: {
  tab: PageTab;
  current?: WikiPage;
  update: (patch: Partial<PageTab>) => void;
}) {
  const client = useQueryClient();
  const body = tab.editorDraft ?? "";
  const title = tab.editorDraftTitle ?? "";
  const [summary, setSummary] = useState("");
  const [preview, setPreview] = useState(false);
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const creating = tab.editorBaseRevision === undefined;

  const save = useMutation({
    mutationFn: () =>
      api.putWikiPage(tab.projectId, tab.slug, {
        title: title.trim() === "" ? tab.slug : title,
        body,
        ...(summary.trim() ? { summary } : {}),
        ...(creating ? {} : { revision_number: tab.editorBaseRevision }),
      }),
    onSuccess: async (saved) => {
      client.setQueryData(keys.wikiPage(tab.projectId, tab.slug), saved);
      update({
        editorDraft: undefined,
        editorDraftTitle: undefined,
        editorBaseRevision: undefined,
        isCreate: false,
        title: saved.title,
      });
      await invalidate(
        client,
        keys.wikiPagesAll(tab.projectId),
        keys.wikiPage(tab.projectId, tab.slug),
        keys.wikiRevisions(tab.projectId, tab.slug),
      );
    },
    onError: (error) => {
      if (error instanceof ApiError && error.status === 409) {
        if (error.jsonError() === "slug_exists") {
          setSaveError("A page with this slug already exists.");
          return;
        }
        const latest = conflictPage(error);
        if (latest) {
          setConflict({ latest });
          return;
        }
      }
      setSaveError(errorMessage(error, "Failed to save"));
    },
  });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    setSaveError(null);
    save.mutate();
  };
  const cancel = () => update({ editorDraft: undefined, editorDraftTitle: undefined, editorBaseRevision: undefined });

  return (
    <form className="panel form wiki-editor" onSubmit={submit}>
      <h1>{creating ? `New Page: ${tab.slug}` : `Edit ${current?.title ?? tab.title}`}</h1>
      <Field label="Title">
        <input
          value={title}
          placeholder={tab.slug}
          onChange={(e) => update({ editorDraftTitle: e.target.value, editorDraft: body })}
        />
      </Field>
      <div className="editor-toggle" role="group" aria-label="Editor mode">
        <button type="button" aria-pressed={!preview} onClick={() => setPreview(false)}>
          Edit
        </button>
        <button type="button" aria-pressed={preview} onClick={() => setPreview(true)}>
          Preview
        </button>
      </div>
      {preview ? (
        <div className="preview">
          <Markdown source={body} wikiProjectId={tab.projectId} />
        </div>
      ) : (
        <Field label="Body (markdown)">
          <textarea
            className="mono"
            rows={18}
            value={body}
            onChange={(e) => update({ editorDraft: e.target.value, editorDraftTitle: title })}
          />
        </Field>
      )}
      {/* A page's first revision keeps no summary, so none is asked for. */}
      {!creating && (
        <Field label="Edit summary">
          <input value={summary} onChange={(e) => setSummary(e.target.value)} />
        </Field>
      )}
      {saveError && (
        <p className="error" role="alert">
          {saveError}
        </p>
      )}
      <div className="actions">
        {!creating && (
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        )}
        <button type="submit" className="primary" disabled={save.isPending}>
          Save
        </button>
      </div>
      {conflict && (
        <ConflictDialog
          onReload={() => {
            update({
              editorDraft: conflict.latest.body,
              editorDraftTitle: conflict.latest.title,
              editorBaseRevision: conflict.latest.revision_number,
            });
            client.setQueryData(keys.wikiPage(tab.projectId, tab.slug), conflict.latest);
            setConflict(null);
          }}
          onKeep={() => {
            update({ editorBaseRevision: conflict.latest.revision_number, editorDraft: body, editorDraftTitle: title });
            setConflict(null);
          }}
        />
      )}
    </form>
  );
}

function ConflictDialog({ onReload, onKeep }: { onReload: () => void; onKeep: () => void }) {
  return (
    <ChoiceDialog
      title="Edit Conflict"
      message="This page has been modified by someone else since you started editing. You can reload the latest version (discarding your edits) or keep your changes and overwrite the latest version on next save."
      actions={[
        { label: "Reload latest", onClick: onReload },
        { label: "Keep my changes", onClick: onKeep, primary: true },
      ]}
      onCancel={onKeep}
    />
  );
}
