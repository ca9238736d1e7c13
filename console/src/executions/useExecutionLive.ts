import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { keys } from "../lib/queries";
import { useEventStream, type EventStreamState } from "../lib/useEventStream";
import { applyEphemeral, applyStored, emptyLive, insertInto, type SessionLive } from "./live";
export { mergeEvents } from "./live";
import type { EphemeralMessage, StoredEvent } from "./model";

// Everything the event stream delivered for one execution: the stored events
// per session (merged with the fetched lists at render time, so a fetch that
// answers after a streamed event cannot hide it) and the live buffers.
export interface ExecutionLive {
  stream: EventStreamState;
  // Bumped on every visible change, for memoisation.
  version: number;
  streamed: (sessionId: string) => readonly StoredEvent[];
  // Every streamed event of the execution, execution-level ones included.
  streamedAll: () => readonly StoredEvent[];
  live: (sessionId: string) => SessionLive | undefined;
}

function isStored(data: unknown): data is StoredEvent {
  return typeof data === "object" && data !== null && typeof (data as StoredEvent).id === "number";
}

export function useExecutionLive(executionId: string, terminal: boolean): ExecutionLive {
  const client = useQueryClient();
  const events = useRef(new Map<string, StoredEvent[]>());
  const all = useRef<StoredEvent[]>([]);
  const lives = useRef(new Map<string, SessionLive>());
  const [version, setVersion] = useState(0);
  const pending = useRef(false);

  useEffect(() => {
    events.current = new Map();
    all.current = [];
    lives.current = new Map();
    setVersion((v) => v + 1);
  }, [executionId]);

  // Many events arrive in bursts (a replay after reconnecting): one render per frame.
  const bump = useCallback(() => {
    if (pending.current) return;
    pending.current = true;
    const flush = () => {
      pending.current = false;
      setVersion((v) => v + 1);
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
    else setTimeout(flush, 0);
  }, []);

  const liveOf = (sessionId: string) => {
    let l = lives.current.get(sessionId);
    if (!l) {
      l = emptyLive();
      lives.current.set(sessionId, l);
    }
    return l;
  };

  const onEvent = useCallback(
    (data: unknown) => {
      if (!isStored(data)) return;
      if (!insertInto(all.current, data)) return;
      if (data.session_id) {
        let list = events.current.get(data.session_id);
        if (!list) {
          list = [];
          events.current.set(data.session_id, list);
        }
        insertInto(list, data);
        const effect = applyStored(liveOf(data.session_id), data, Date.now());
        if (effect === "state-change") {
          void client.invalidateQueries({ queryKey: keys.execution(executionId) });
          void client.invalidateQueries({ queryKey: ["executions"] });
          void client.invalidateQueries({ queryKey: ["session-diff"] });
          void client.invalidateQueries({ queryKey: keys.inputRequired() });
        }
      } else if (data.event_type === "state_change") {
        void client.invalidateQueries({ queryKey: keys.execution(executionId) });
        void client.invalidateQueries({ queryKey: ["executions"] });
        void client.invalidateQueries({ queryKey: keys.inputRequired() });
      }
      bump();
    },
    [client, executionId, bump],
  );

  const onEphemeral = useCallback(
    (data: unknown) => {
      const m = data as EphemeralMessage;
      if (!m || typeof m.session_id !== "string") return;
      if (applyEphemeral(liveOf(m.session_id), m, Date.now())) bump();
    },
    [bump],
  );

  const stream = useEventStream(executionId, terminal, onEvent, onEphemeral);
  // A stream that comes back (after Retry, or after the server was away) means
  // the server answers again: read the execution at once, so that a refresh
  // which failed meanwhile is not shown as the state of things beside "Live".
  const wasLive = useRef(false);
  useEffect(() => {
    wasLive.current = false;
  }, [executionId]);
  useEffect(() => {
    if (stream.status !== "live") return;
    const reconnected = wasLive.current;
    wasLive.current = true;
    const refreshFailed = client.getQueryState(keys.execution(executionId))?.status === "error";
    if (!reconnected && !refreshFailed) return;
    void client.invalidateQueries({ queryKey: keys.execution(executionId) });
    void client.invalidateQueries({ queryKey: ["executions"] });
  }, [stream.status, client, executionId]);
  // A stream closed for good mostly means the execution ended while no stream
  // was open to hear it: read it again.
  useEffect(() => {
    if (stream.status !== "ended") return;
    void client.invalidateQueries({ queryKey: keys.execution(executionId) });
    void client.invalidateQueries({ queryKey: ["executions"] });
  }, [stream.status, client, executionId]);
  return useMemo(
    () => ({
      stream,
      version,
      streamed: (id: string) => events.current.get(id) ?? [],
      streamedAll: () => all.current,
      live: (id: string) => lives.current.get(id),
    }),
    [stream, version],
  );
}
