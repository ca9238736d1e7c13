import { readString, storageKeys, writeString } from "./storage";

export type Theme = "light" | "dark";

export function initialTheme(stored: string | null, prefersLight: boolean): Theme {
  if (stored === "light" || stored === "dark") return stored;
  return prefersLight ? "light" : "dark";
}

export function loadTheme(): Theme {
  const prefersLight =
    typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: light)").matches;
  return initialTheme(readString(storageKeys.theme), prefersLight);
}

export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("light", theme === "light");
}

export function storeTheme(theme: Theme): void {
  writeString(storageKeys.theme, theme);
}
