import { useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { errorMessage } from "../lib/api";
import { invalidate, keys } from "../lib/queries";
import { execApi } from "./api";
import { bytesToBase64, canSend, imageRefusal, messageParts, placeholder, sessionEnded, type PendingImage } from "./composer";
import type { SessionRecord } from "./model";

async function readImage(file: File): Promise<PendingImage> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return { name: file.name, type: file.type, base64: bytesToBase64(bytes) };
}

export function Composer({ session }: { session: SessionRecord }) {
  const client = useQueryClient();
  const [text, setText] = useState("");
  const [images, setImages] = useState<PendingImage[]>([]);
  const [sending, setSending] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const enabled = canSend(session.status, text, images.length, sending);
  const ended = sessionEnded(session.status);

  const addFiles = async (files: Iterable<File>) => {
    const taken: PendingImage[] = [];
    for (const file of files) {
      const refusal = imageRefusal(file);
      if (refusal) {
        setError(refusal);
        continue;
      }
      taken.push(await readImage(file));
    }
    if (taken.length > 0) setImages((list) => [...list, ...taken]);
  };

  const send = async () => {
    if (!enabled) return;
    setSending(true);
    setError(null);
    try {
      await execApi.send(session.id, messageParts(text, images));
      setText("");
      setImages([]);
      await invalidate(client, keys.sessionEvents(session.id), keys.execution(session.execution_id), keys.inputRequired());
    } catch (err) {
      setError(errorMessage(err, "Failed to send"));
    } finally {
      setSending(false);
    }
  };

  const stop = async () => {
    setStopping(true);
    setError(null);
    try {
      await execApi.stop(session.id);
    } catch (err) {
      setError(errorMessage(err, "Failed to stop"));
    } finally {
      setStopping(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData.files);
    if (files.length > 0) {
      e.preventDefault();
      void addFiles(files);
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    void addFiles(Array.from(e.dataTransfer.files));
  };

  if (ended) {
    return (
      <div className="composer composer-ended">
        <textarea aria-label="Message" rows={1} placeholder={placeholder(session.status)} disabled />
      </div>
    );
  }

  return (
    <div className="composer" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      {images.length > 0 && (
        <ul className="composer-images">
          {images.map((img, i) => (
            <li key={i}>
              <img src={`data:${img.type};base64,${img.base64}`} alt={img.name} />
              <button type="button" aria-label={`Remove ${img.name}`} onClick={() => setImages((l) => l.filter((_, j) => j !== i))}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        aria-label="Message"
        rows={3}
        placeholder={placeholder(session.status)}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
      />
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        <label className="button">
          Add image
          <input
            type="file"
            className="visually-hidden"
            accept="image/jpeg,image/png,image/webp,image/gif"
            multiple
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = "";
              void addFiles(files);
            }}
          />
        </label>
        {session.status === "working" && (
          <button type="button" onClick={stop} disabled={stopping}>
            Stop current turn
          </button>
        )}
        <button type="button" className="primary" onClick={send} disabled={!enabled}>
          {sending ? "Sending..." : "Send"}
        </button>
      </div>
    </div>
  );
}
