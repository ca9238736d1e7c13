import { useEffect } from "react";

// Forms with unsaved changes register here; navigation asks before leaving and
// closing or reloading the page raises the browser's own warning.
export const LEAVE_QUESTION = "You have unsaved changes. Leave anyway?";

const dirtyForms = new Set<symbol>();

export function hasUnsavedChanges(): boolean {
  return dirtyForms.size > 0;
}

export function useUnsavedGuard(dirty: boolean): void {
  useEffect(() => {
    if (!dirty) return undefined;
    const token = Symbol("form");
    dirtyForms.add(token);
    return () => {
      dirtyForms.delete(token);
    };
  }, [dirty]);
}

// A form that saved and navigates away in the same step drops its own guard first.
export function releaseAllGuards(): void {
  dirtyForms.clear();
}

export function installUnloadWarning(): () => void {
  const onBeforeUnload = (event: BeforeUnloadEvent) => {
    if (!hasUnsavedChanges()) return;
    event.preventDefault();
    event.returnValue = "";
  };
  window.addEventListener("beforeunload", onBeforeUnload);
  return () => window.removeEventListener("beforeunload", onBeforeUnload);
}
