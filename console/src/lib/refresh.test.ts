import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { refresh } from "./queries";
import { streamDecision } from "./stream";

describe("refresh rules", () => {
  it.each<[string | undefined, number | false]>([
    [undefined, 10000],
    ["submitted", 10000],
    ["working", 10000],
    ["input-required", 10000],
    ["completed", false],
    ["failed", false],
    ["canceled", false],
  ])("an execution that is %s polls %s", (status, expected) => {
    expect(refresh.execution(status)).toBe(expected);
  });

  it.each<[boolean, boolean, number | false]>([
    [false, false, 3000],
    [false, true, false],
    [true, false, false],
  ])("session events (terminal %s, live %s) poll %s", (terminal, live, expected) => {
    expect(refresh.sessionEvents(terminal, live)).toBe(expected);
  });

  it.each<[number, unknown, boolean]>([
    [0, new ApiError(404, "", "gone"), false],
    [0, new ApiError(413, "", "big"), false],
    [0, new ApiError(500, "", "boom"), true],
    [1, new TypeError("Failed to fetch"), true],
    [2, new ApiError(502, "", ""), false],
  ])("a diff failing for the %s. time with %s retries: %s", (count, error, expected) => {
    expect(refresh.diffRetry(count, error)).toBe(expected);
  });
});

describe("event stream backoff", () => {
  it.each<[number, ReturnType<typeof streamDecision>]>([
    [1, { kind: "browser-retry" }],
    [2, { kind: "browser-retry" }],
    [3, { kind: "reconnect", delayMs: 2000 }],
    [4, { kind: "reconnect", delayMs: 4000 }],
    [5, { kind: "reconnect", delayMs: 8000 }],
    [6, { kind: "reconnect", delayMs: 16000 }],
    [7, { kind: "reconnect", delayMs: 30000 }],
    [8, { kind: "give-up" }],
  ])("after %s consecutive errors", (errors, expected) => {
    expect(streamDecision(errors)).toEqual(expected);
  });
});
