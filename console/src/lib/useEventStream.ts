import { useCallback, useEffect, useRef, useState } from "react";
import { EventStreamConnection, type StreamStatus } from "./stream";

export interface EventStreamState {
  // While live, the session-event reads stop polling.
  live: boolean;
  status: StreamStatus;
  retry: () => void;
}

// One stream per execution view: opened while the execution is known and not
// terminal, closed when the view changes execution or is left.
export function useEventStream(
  executionId: string | null,
  terminal: boolean,
  onEvent: (data: unknown) => void,
  onEphemeral: (data: unknown) => void,
): EventStreamState {
  const [state, setState] = useState<{ live: boolean; status: StreamStatus }>({ live: false, status: "reconnecting" });
  const handlers = useRef({ onEvent, onEphemeral });
  handlers.current = { onEvent, onEphemeral };
  const connection = useRef<EventStreamConnection | null>(null);

  useEffect(() => {
    if (!executionId || terminal) return undefined;
    const conn = new EventStreamConnection(executionId, {
      onEvent: (d) => handlers.current.onEvent(d),
      onEphemeral: (d) => handlers.current.onEphemeral(d),
      onState: (live, status) => setState({ live, status }),
    });
    connection.current = conn;
    setState({ live: false, status: "reconnecting" });
    conn.start();
    return () => {
      conn.close();
      connection.current = null;
      setState({ live: false, status: "disconnected" });
    };
  }, [executionId, terminal]);

  const retry = useCallback(() => connection.current?.retry(), []);
  return { ...state, retry };
}
