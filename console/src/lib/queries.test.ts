import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, UnreachableError } from "./api";
import { outageDelay, recoverUnreachableReads } from "./queries";

describe("reads that found the server away", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[number, number]>([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [3, 5000],
    [10, 5000],
  ])("after %s failed tries the next waits %s ms", (tries, ms) => {
    expect(outageDelay(tries)).toBe(ms);
  });

  // A client whose one read fails with `failure` on its first `failures`
  // calls, then answers; `onScreen` gives it an observer as a mounted view does.
  async function setUp(failure: unknown, failures: number, onScreen = true) {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const stop = recoverUnreachableReads(client);
    const calls: number[] = [];
    const queryFn = async () => {
      calls.push(Date.now());
      if (calls.length <= failures) throw failure;
      return "loaded";
    };
    if (onScreen) {
      const observer = new QueryObserver(client, { queryKey: ["read"], queryFn });
      observer.subscribe(() => undefined);
    } else {
      await client.prefetchQuery({ queryKey: ["read"], queryFn });
    }
    await vi.advanceTimersByTimeAsync(0);
    return { client, stop, calls };
  }

  it("reads on screen are read again with growing pauses until the server answers, then no more", async () => {
    const { client, stop, calls } = await setUp(new UnreachableError(new TypeError("Failed to fetch")), 4);
    const start = calls[0];
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.map((t) => t - start)).toEqual([0, 1000, 3000, 7000, 12000]);
    expect(client.getQueryData(["read"])).toBe("loaded");
    stop();
  });

  it.each<[string, unknown]>([
    ["a gateway that cannot reach the server", new ApiError(503, "Service Unavailable", "")],
    ["no answer at all", new UnreachableError(new TypeError("Failed to fetch"))],
  ])("%s is tried again", async (_name, failure) => {
    const { stop, calls } = await setUp(failure, 1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(2);
    stop();
  });

  it.each<[string, unknown]>([
    ["an answer that the thing is not there", new ApiError(404, "Not Found", "")],
    ["a server fault", new ApiError(500, "Internal Server Error", "boom")],
    ["a fault of the page's own code", new TypeError("x is undefined")],
  ])("%s is not tried again", async (_name, failure) => {
    const { stop, calls } = await setUp(failure, 1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(1);
    stop();
  });

  it("a read no view shows waits until one does", async () => {
    const { stop, calls } = await setUp(new UnreachableError(new TypeError("Failed to fetch")), 1, false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(1);
    stop();
  });
});
