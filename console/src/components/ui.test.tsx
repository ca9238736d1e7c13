import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { NotLoaded, ReadFailed } from "./ui";

describe("the failure line of polled reads", () => {
  const away = new TypeError("Failed to fetch");
  const refused = new Error("API 500: refused");
  it.each<[string, { data: unknown; error: unknown }[], string]>([
    ["good reads", [{ data: [], error: null }], ""],
    ["a read not loaded yet", [{ data: undefined, error: null }], ""],
    ["a first load that failed", [{ data: undefined, error: away }], '<p class="error" role="alert">Failed to fetch</p>'],
    [
      "a refresh that failed after a good load",
      [{ data: [1, 2], error: away }],
      '<p class="error refresh-error" role="alert">Could not refresh (Failed to fetch); showing what was loaded.</p>',
    ],
    [
      "a failed refresh beside a read that never loaded",
      [
        { data: [1], error: away },
        { data: undefined, error: refused },
      ],
      '<p class="error" role="alert">API 500: refused</p>',
    ],
  ])("%s", (_name, reads, html) => {
    expect(renderToStaticMarkup(<ReadFailed reads={reads} />)).toBe(html);
  });
});

describe("what stands in for a view whose read has no data", () => {
  it.each<[string, { data: unknown; error: unknown }, string]>([
    ["still loading", { data: undefined, error: null }, '<p class="muted">Loading...</p>'],
    ["a first load that failed", { data: undefined, error: new TypeError("Failed to fetch") }, '<p class="error" role="alert">Failed to fetch</p>'],
  ])("%s", (_name, read, html) => {
    expect(renderToStaticMarkup(<NotLoaded read={read} />)).toBe(html);
  });
});
