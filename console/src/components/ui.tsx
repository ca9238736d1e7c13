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

// The failure line above what polled reads show. A read that never loaded
// has only its failure to show; once loaded, its rows stay on screen under
// the refresh-failed line until a refresh succeeds.
export function ReadFailed({ reads }: { reads: readonly { data: unknown; error: unknown }[] }) {
  const unloaded = reads.find((r) => r.data === undefined && r.error);
  if (unloaded) return <LoadFailed error={unloaded.error} />;
  const stale = reads.find((r) => r.error);
  return stale ? <RefreshFailed error={stale.error} /> : null;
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

// Shows the dialog as a modal while it is mounted. When it goes, a keyboard
// user carries on from the control that opened it: once React has taken the
// element out of the page, the browser has nowhere to put focus back and it
// falls to the body.
function useModal(ref: RefObject<HTMLDialogElement | null>) {
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    const opener = document.activeElement;
    if (!dialog.open) dialog.showModal();
    return () => {
      const active = document.activeElement;
      const focusWasInside = !active || active === document.body || dialog.contains(active);
      dialog.close();
      if (focusWasInside && opener instanceof HTMLElement && opener.isConnected) opener.focus();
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
