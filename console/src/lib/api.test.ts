import { describe, expect, it } from "vitest";
import { ApiError, buildPath, call, errorMessage, isUnreachable, UnreachableError } from "./api";

function fakeFetch(status: number, body: string, contentType: string | null, statusText = "Status Text") {
  const seen: { url?: string; init?: RequestInit } = {};
  const fn = (async (url: string, init?: RequestInit) => {
    seen.url = url;
    seen.init = init;
    const headers = new Headers();
    if (contentType) headers.set("content-type", contentType);
    return new Response(status === 204 ? null : body, { status, statusText, headers });
  }) as unknown as typeof fetch;
  return { fn, seen };
}

describe("API client", () => {
  it.each<[number, string, string, string]>([
    [404, '{"error":"project not found: x"}', "Not Found", 'API 404: {"error":"project not found: x"}'],
    [500, "", "Internal Server Error", "API 500: Internal Server Error"],
    [409, "conflict", "Conflict", "API 409: conflict"],
  ])("a %s answer fails with the status and body", async (status, body, statusText, message) => {
    const { fn } = fakeFetch(status, body, "application/json", statusText);
    const error = await call("/projects/x", { fetchFn: fn }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).message).toBe(message);
    expect((error as ApiError).status).toBe(status);
  });

  it.each<[string | null, string, unknown]>([
    ["application/json; charset=utf-8", '{"a":1}', { a: 1 }],
    ["text/plain", "hello", {}],
    [null, "", {}],
  ])("a 2xx answer of type %s reads as %j", async (type, body, expected) => {
    const { fn } = fakeFetch(200, body, type);
    expect(await call("/x", { fetchFn: fn })).toEqual(expected);
  });

  it("sends JSON to /api with the content type and ignores bodies of no-content calls", async () => {
    const { fn, seen } = fakeFetch(200, "not json", "application/json");
    await expect(call("/projects/p/agents", { method: "POST", body: { agent_id: "a" }, noContent: true, fetchFn: fn })).resolves.toBeUndefined();
    expect(seen.url).toBe("/api/projects/p/agents");
    expect(seen.init?.method).toBe("POST");
    expect(new Headers(seen.init?.headers).get("Content-Type")).toBe("application/json");
    expect(seen.init?.body).toBe('{"agent_id":"a"}');
  });

  it("reads an accepted error status as data (the oversized diff)", async () => {
    const { fn } = fakeFetch(413, '{"files_changed":3}', "application/json");
    expect(await call("/sessions/s/worktree/diff", { acceptStatuses: [413], fetchFn: fn })).toEqual({ files_changed: 3 });
  });

  it("reads the server's error member for conflict handling", () => {
    expect(new ApiError(409, "", '{"current_page":{},"error":"slug_exists"}').jsonError()).toBe("slug_exists");
    expect(new ApiError(409, "", "plain").jsonError()).toBeUndefined();
  });

  it.each<[Record<string, string | number | undefined>, string]>([
    [{}, "/p"],
    [{ q: undefined, limit: 5 }, "/p?limit=5"],
    [{ q: "a b&c" }, "/p?q=a+b%26c"],
    [{ q: "" }, "/p"],
  ])("query %j builds %s", (query, expected) => {
    expect(buildPath("/p", query)).toBe(expected);
  });

  it.each<[string, unknown, string]>([
    ["the server's error member", new ApiError(400, "Bad Request", '{"error":"path does not exist: /srv/x"}'), "path does not exist: /srv/x"],
    ["an error member among others", new ApiError(409, "Conflict", '{"current_page":{},"error":"slug_exists"}'), "slug_exists"],
    ["a plain-text body", new ApiError(502, "Bad Gateway", "upstream went away"), "upstream went away"],
    ["an empty body", new ApiError(500, "Internal Server Error", ""), "Internal Server Error (500)"],
    ["an empty body without status text", new ApiError(503, "", ""), "Request failed (503)"],
    ["a JSON body without an error member", new ApiError(500, "Internal Server Error", '{"detail":1}'), "Internal Server Error (500)"],
    ["an HTML error page", new ApiError(504, "Gateway Timeout", "<html><body>timeout</body></html>"), "Gateway Timeout (504)"],
    ["an ordinary error", new Error("Failed to fetch"), "Failed to fetch"],
    ["something that is no error", "boom", "Fallback"],
  ])("shows %s as a sentence", (_name, error, shown) => {
    expect(errorMessage(error, "Fallback")).toBe(shown);
  });

  it("a request that gets no answer fails as unreachable, in the browser's words", async () => {
    const refused = (async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;
    const error = await call("/projects", { fetchFn: refused }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnreachableError);
    expect(errorMessage(error, "Fallback")).toBe("Failed to fetch");
    expect(isUnreachable(error)).toBe(true);
  });
});
