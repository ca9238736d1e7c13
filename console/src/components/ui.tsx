import { useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { errorMessage } from "../lib/api";

export function ErrorText({ error, fallback }: { error: unknown; fallback: string }) {
  if (!error) return null;
  return (
    <p className="error" role="alert">
      {typeof error === "string" ? error : errorMessage(error, fallback)}
    </p>
  );
}

export function Loading() {
  return <p className="muted">Loading...</p>;
}

export function LoadFailed({ error }: { error: unknown }) {
  return (
    <p className="error" role="alert">
      {errorMessage(error, "Failed to load")}
    </p>
  );
}

// A refresh that failed after a good load: what was loaded stays on screen
// under this line until a refresh succeeds.
export function RefreshFailed({ error }: { error: unknown }) {
  return (
    <p className="error refresh-error" role="alert">
      Could not refresh ({errorMessage(error, "Failed to load")}); showing what was loaded.
    </p>
  );
}

interface Read {
  data: unknown;
  error: unknown;
}

// The failure line above what a view's reads show. A read that never loaded
// has only its failure to show; once loaded, what it read stays on screen
// under the refresh-failed line until a refresh succeeds. Views decide what
// to show by whether a read has data, never by its status: a failed refresh
// (the server is away) must not take a page's contents away.
export function ReadFailed({ reads }: { reads: readonly Read[] }) {
  const unloaded = reads.find((r) => r.data === undefined && r.error);
  if (unloaded) return <LoadFailed error={unloaded.error} />;
  const stale = reads.find((r) => r.error);
  return stale ? <RefreshFailed error={stale.error} /> : null;
}

// Stands in for a view whose read has no data yet: its failure, or "Loading".
export function NotLoaded({ read }: { read: Read }) {
  return read.error ? <LoadFailed error={read.error} /> : <Loading />;
}

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}

export function EmptyState({ children }: { children: ReactNode }) {
  return <p className="empty">{children}</p>;
}

// Where focus goes when the control that had it has left the page: the first
// place marked as one focus may be put (tabIndex -1: a heading, a row) in or
// at its nearest former ancestor still on the page. `ancestors` runs from the
// control's parent outwards, as it was when the control was there.
export function focusStandIn(ancestors: readonly Element[]): HTMLElement | null {
  for (const ancestor of ancestors) {
    if (!ancestor.isConnected) continue;
    const place = ancestor.matches('[tabindex="-1"]') ? ancestor : ancestor.querySelector('[tabindex="-1"]');
    if (place instanceof HTMLElement) return place;
  }
  return null;
}

function ancestorsOf(element: Element): Element[] {
  const chain: Element[] = [];
  for (let e = element.parentElement; e && e !== document.body; e = e.parentElement) chain.push(e);
  return chain;
}

// Gives focus back to `opener`, and if the action the dialog confirmed takes
// the opener off the page while it still holds focus (as a confirmed Cancel or
// Complete does once the server has answered), moves focus to its stand-in
// rather than let it fall to the body. The watch ends once focus is elsewhere.
function giveFocusBack(opener: HTMLElement, ancestors: readonly Element[]) {
  const toStandIn = () => focusStandIn(ancestors)?.focus();
  if (!opener.isConnected) {
    toStandIn();
    return;
  }
  opener.focus();
  const watch = new MutationObserver(() => {
    const active = document.activeElement;
    if (opener.isConnected && active === opener) return;
    watch.disconnect();
    if (!opener.isConnected && (!active || active === document.body)) toStandIn();
  });
  watch.observe(document.body, { childList: true, subtree: true });
}

// Shows the dialog as a modal while it is mounted. When it goes, a keyboard
// user carries on from the control that opened it: once React has taken the
// element out of the page, the browser has nowhere to put focus back and it
// falls to the body.
function useModal(ref: RefObject<HTMLDialogElement | null>) {
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    const opener = document.activeElement;
    const ancestors = opener instanceof HTMLElement ? ancestorsOf(opener) : [];
    if (!dialog.open) dialog.showModal();
    return () => {
      const active = document.activeElement;
      const focusWasInside = !active || active === document.body || dialog.contains(active);
      dialog.close();
      if (focusWasInside && opener instanceof HTMLElement && opener !== document.body) giveFocusBack(opener, ancestors);
    };
  }, [ref]);
}

// A modal built on <dialog>: focus is trapped and Escape cancels.
export function ConfirmDialog({
  title,
  message,
  confirmLabel = "Delete",
  busy,
  error,
  onConfirm,
  onCancel,
}: {
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  busy?: boolean;
  error?: ReactNode;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useModal(ref);
  return (
    <dialog
      ref={ref}
      className="dialog"
      aria-labelledby="dialog-title"
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
    >
      <h2 id="dialog-title">{title}</h2>
      <div className="dialog-body">{message}</div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        <button type="button" onClick={onCancel} disabled={busy}>
          Cancel
        </button>
        <button type="button" className="danger" onClick={onConfirm} disabled={busy}>
          {confirmLabel}
        </button>
      </div>
    </dialog>
  );
}

export function formatTime(text: string | undefined | null): string {
  if (!text) return "";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

// A modal that offers its own set of choices; Escape picks `onCancel`.
export function ChoiceDialog({
  title,
  message,
  actions,
  onCancel,
}: {
  title: string;
  message: string;
  actions: { label: string; onClick: () => void; primary?: boolean; danger?: boolean }[];
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useModal(ref);
  return (
    <dialog
      ref={ref}
      className="dialog"
      aria-labelledby="choice-title"
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
    >
      <h2 id="choice-title">{title}</h2>
      <p>{message}</p>
      <div className="actions">
        {actions.map((a) => (
          <button key={a.label} type="button" className={a.danger ? "danger" : a.primary ? "primary" : undefined} onClick={a.onClick}>
            {a.label}
          </button>
        ))}
      </div>
    </dialog>
  );
}
