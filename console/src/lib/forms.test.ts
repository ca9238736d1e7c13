import { describe, expect, it } from "vitest";
import {
  changedFields,
  displayConfigValue,
  maskSecret,
  mcpServerText,
  parseAgentConfig,
  parseMcpServerText,
  parseSandboxConfig,
  projectHue,
  proposeSlug,
  slugError,
} from "./forms";

describe("MCP server editor checks", () => {
  it.each<[string, string]>([
    ["{", "Invalid JSON"],
    ["[]", "Config must be a JSON object"],
    ['"x"', "Config must be a JSON object"],
    ["{}", "Config must have exactly one server entry"],
    ['{"a":{"type":"stdio"},"b":{"type":"http"}}', "Config must have exactly one server entry (multiple servers found)"],
    ['{"loomwright":{"type":"stdio","command":"x"}}', 'Server name "loomwright" is reserved'],
    ['{"a":[1]}', "Server config must be an object"],
    ['{"a":{"command":"x"}}', 'Server config must have a "type" field'],
    ['{"a":{"type":"sse"}}', 'Server type must be "stdio" or "http"'],
  ])("%s is refused with %s", (text, error) => {
    expect(parseMcpServerText(text)).toEqual({ ok: false, error });
  });

  it("splits the entry into name, transport and configuration, and writes it back the same way", () => {
    const text = '{"files":{"type":"stdio","command":"mcp-files","args":["--root","/tmp"]}}';
    const parsed = parseMcpServerText(text);
    expect(parsed).toEqual({
      ok: true,
      value: { name: "files", transport_type: "stdio", config: { command: "mcp-files", args: ["--root", "/tmp"] } },
    });
    if (!parsed.ok) return;
    const written = mcpServerText(parsed.value);
    expect(written).toContain('\n  "files": {');
    expect(parseMcpServerText(written)).toEqual(parsed);
  });
});

describe("agent form checks", () => {
  it.each<[string, string | null]>([
    ["", "Config is required"],
    ["  ", "Config is required"],
    ["{", "Invalid JSON object"],
    ["[1]", "Invalid JSON object"],
    ["null", "Invalid JSON object"],
    ['{"command":"x"}', null],
  ])("config %j", (text, error) => {
    const parsed = parseAgentConfig(text);
    expect(parsed.ok ? null : parsed.error).toBe(error);
  });

  it("treats an empty sandbox configuration as none", () => {
    expect(parseSandboxConfig("")).toEqual({ ok: true, value: null });
    expect(parseSandboxConfig("3").ok).toBe(false);
  });

  it("sends only changed fields, null included", () => {
    expect(
      changedFields({ name: "a", description: "d", config: { x: 1 } }, { name: "a", description: null, config: { x: 2 } }),
    ).toEqual({ description: null, config: { x: 2 } });
  });
});

describe("secret masking", () => {
  it.each<[string, unknown, string]>([
    ["api_key", "sk-1234567890abcd", "●●●●●●abcd"],
    ["GITHUB_TOKEN", "12345678", "●●●●●●"],
    ["clientSecret", "123456789", "●●●●●●6789"],
    ["command", "claude", "claude"],
    ["timeout", 300, "300"],
    ["env", { A: "b" }, '{\n  "A": "b"\n}'],
    ["env", { OPENAI_API_KEY: "sk-abcdefghijkl", list: [{ token: "t" }] }, '{\n  "OPENAI_API_KEY": "●●●●●●ijkl",\n  "list": [\n    {\n      "token": "●●●●●●"\n    }\n  ]\n}'],
    ["tokens", { nested: "sk-1234567890" }, maskSecret('{\n  "nested": "sk-1234567890"\n}')],
  ])("%s", (key, value, shown) => {
    expect(displayConfigValue(key, value)).toBe(shown);
  });
});

describe("wiki slugs and tabs", () => {
  it.each<[string, string]>([
    ["Getting Started", "getting-started"],
    ["  Hello   World ", "-hello-world-"],
    ["Ünïcode & stuff!", "ncode--stuff"],
    ["v2.0 notes", "v20-notes"],
  ])("search text %j proposes %j", (text, slug) => {
    expect(proposeSlug(text)).toBe(slug);
  });

  it.each<[string, string | null]>([
    ["", "Slug is required"],
    ["intro", null],
    ["a-1-b", null],
    ["-intro", "Lowercase letters, numbers, hyphens only"],
    ["a--b", "Lowercase letters, numbers, hyphens only"],
    ["Intro", "Lowercase letters, numbers, hyphens only"],
    ["intro.md", "Lowercase letters, numbers, hyphens only"],
  ])("slug %j", (slug, error) => {
    expect(slugError(slug)).toBe(error);
  });

  it("hashes project ids to a stable hue, also when the hash wraps negative", () => {
    expect(projectHue("")).toBe(0);
    expect(projectHue("a")).toBe(97);
    const long = "f".repeat(64);
    expect(projectHue(long)).toBeGreaterThanOrEqual(0);
    expect(projectHue(long)).toBeLessThan(360);
    expect(projectHue(long)).toBe(projectHue(long));
  });
});
