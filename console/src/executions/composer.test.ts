import { describe, expect, it } from "vitest";
import { bytesToBase64, canSend, IMAGE_LIMIT, imageRefusal, messageParts, placeholder, sessionEnded } from "./composer";

describe("composer", () => {
  it.each<[string, { name: string; type: string; size: number }, string | null]>([
    ["png at the limit", { name: "a.png", type: "image/png", size: IMAGE_LIMIT }, null],
    ["one byte over the limit", { name: "big.jpg", type: "image/jpeg", size: IMAGE_LIMIT + 1 }, "big.jpg exceeds 5MB limit."],
    ["a PDF", { name: "doc.pdf", type: "application/pdf", size: 10 }, "Unsupported format: application/pdf. Use JPEG, PNG, WebP, or GIF."],
    ["an SVG (scriptable) is not an image here", { name: "x.svg", type: "image/svg+xml", size: 10 }, "Unsupported format: image/svg+xml. Use JPEG, PNG, WebP, or GIF."],
    ["webp", { name: "w.webp", type: "image/webp", size: 1 }, null],
    ["gif", { name: "g.gif", type: "image/gif", size: 1 }, null],
  ])("%s", (_, file, expected) => {
    expect(imageRefusal(file)).toBe(expected);
  });

  it("sends the trimmed text first, then the images in order", () => {
    expect(
      messageParts("  hi  ", [
        { name: "1.png", type: "image/png", base64: "AA==" },
        { name: "2.gif", type: "image/gif", base64: "BB==" },
      ]),
    ).toEqual([
      { text: "hi" },
      { raw: "AA==", mediaType: "image/png", filename: "1.png" },
      { raw: "BB==", mediaType: "image/gif", filename: "2.gif" },
    ]);
    expect(messageParts("   ", [])).toEqual([]);
  });

  it.each<[string, string, number, boolean, boolean]>([
    ["input-required", "x", 0, false, true],
    ["working", "", 1, false, true],
    ["working", "  ", 0, false, false],
    ["input-required", "x", 0, true, false],
    ["completed", "x", 0, false, false],
    ["submitted", "x", 0, false, false],
  ])("status %s, text %j, %i images, sending %s: %s", (status, text, images, sending, expected) => {
    expect(canSend(status, text, images, sending)).toBe(expected);
  });

  it.each<[string, string, boolean]>([
    ["input-required", "Type a message...", false],
    ["working", "Message will be delivered after current step...", false],
    ["submitted", "Agent is working...", false],
    ["completed", "This session has completed; it takes no more messages.", true],
    ["failed", "This session has failed; it takes no more messages.", true],
    ["canceled", "This session has been canceled; it takes no more messages.", true],
  ])("a %s session's composer reads %j (ended: %s)", (status, text, ended) => {
    expect(placeholder(status)).toBe(text);
    expect(sessionEnded(status)).toBe(ended);
  });

  it("encodes large files without overflowing", () => {
    const bytes = new Uint8Array(200_000).map((_, i) => i % 256);
    const decoded = Uint8Array.from(atob(bytesToBase64(bytes)), (c) => c.charCodeAt(0));
    // Compared byte by byte here: the matcher's deep comparison of 200,000
    // elements takes seconds, more than a test's time limit on a busy machine.
    expect(decoded.length).toBe(bytes.length);
    expect(decoded.findIndex((b, i) => b !== bytes[i]), "the first byte that differs").toBe(-1);
  });
});
