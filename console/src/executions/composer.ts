export const IMAGE_TYPES = ["image/jpeg", "image/png", "image/webp", "image/gif"];
export const IMAGE_LIMIT = 5 * 1024 * 1024;

export interface ImageFileLike {
  name: string;
  type: string;
  size: number;
}

// Why an image is refused, or null when it is taken.
export function imageRefusal(file: ImageFileLike): string | null {
  if (!IMAGE_TYPES.includes(file.type)) return `Unsupported format: ${file.type}. Use JPEG, PNG, WebP, or GIF.`;
  if (file.size > IMAGE_LIMIT) return `${file.name} exceeds 5MB limit.`;
  return null;
}

export interface PendingImage {
  name: string;
  type: string;
  base64: string;
}

export function messageParts(text: string, images: readonly PendingImage[]): Record<string, unknown>[] {
  const parts: Record<string, unknown>[] = [];
  const trimmed = text.trim();
  if (trimmed) parts.push({ text: trimmed });
  for (const image of images) parts.push({ raw: image.base64, mediaType: image.type, filename: image.name });
  return parts;
}

export function canSend(status: string, text: string, images: number, sending: boolean): boolean {
  return (status === "input-required" || status === "working") && (text.trim() !== "" || images > 0) && !sending;
}

// Whether the session can still take a message at all; an ended session never
// will, so its composer says so instead of offering to send.
export function sessionEnded(status: string): boolean {
  return status === "completed" || status === "failed" || status === "canceled";
}

export function placeholder(status: string): string {
  if (status === "input-required") return "Type a message...";
  if (status === "working") return "Message will be delivered after current step...";
  if (sessionEnded(status)) return `This session has ${status === "canceled" ? "been canceled" : status}; it takes no more messages.`;
  return "Agent is working...";
}

// Base64 of a file's bytes, in chunks so large images do not overflow the call stack.
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}
