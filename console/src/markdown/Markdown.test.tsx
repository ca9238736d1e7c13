import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Markdown } from "./Markdown";
import { parseUnifiedDiff } from "./DiffView";

describe("markdown rendering", () => {
  it.each<[string, string, RegExp]>([
    ["a script element", "<script>alert(1)</script>\n\ntext", /<script/i],
    ["an image with a handler", '<img src="x" onerror="alert(1)">', /onerror/i],
    ["an inline handler in HTML", '<p onclick="alert(1)">x</p>', /onclick/i],
    ["a javascript link", "[x](javascript:alert(1))", /javascript:/i],
    ["a javascript image", "![x](javascript:alert(1))", /javascript:/i],
    ["an iframe", '<iframe src="https://example.invalid"></iframe>', /<iframe/i],
  ])("drops %s", (_name, source, forbidden) => {
    expect(renderToStaticMarkup(<Markdown source={source} />)).not.toMatch(forbidden);
  });

  it("keeps ordinary markdown: headings, tables, links that open elsewhere", () => {
    const html = renderToStaticMarkup(
      <Markdown source={"# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n[site](https://example.org)"} />,
    );
    expect(html).toContain("<h1>Title</h1>");
    expect(html).toContain("<td>1</td>");
    expect(html).toContain('href="https://example.org" target="_blank" rel="noopener noreferrer"');
  });
});

describe("links between wiki pages", () => {
  const hrefOf = (source: string, projectId?: string) =>
    /<a href="([^"]*)"([^>]*)>/.exec(renderToStaticMarkup(<Markdown source={source} wikiProjectId={projectId} />));

  it.each<[string, string, string | null]>([
    ["a slug", "[next](other-page)", "#/wiki/p%201/other-page"],
    ["a slug with ./", "[next](./other-page)", "#/wiki/p%201/other-page"],
    ["capitals", "[next](Other-Page)", "#/wiki/p%201/other-page"],
    ["a section", "[next](other-page#steps)", "#/wiki/p%201/other-page"],
    ["a site", "[x](https://example.org/a)", null],
    ["a path", "[x](docs/other-page)", null],
    ["a parent path", "[x](../other-page)", null],
    ["a rooted path", "[x](/other-page)", null],
    ["a mail address", "[x](mailto:a@example.org)", null],
  ])("%s", (_name, source, inside) => {
    const link = hrefOf(source, "p 1");
    expect(link).not.toBeNull();
    if (inside === null) {
      expect(link?.[1]).not.toMatch(/^#\/wiki\//);
      expect(link?.[2]).toContain('target="_blank"');
    } else {
      expect(link?.[1]).toBe(inside);
      expect(link?.[2]).not.toContain("target");
    }
  });

  it("outside the wiki a relative link is left as written", () => {
    expect(hrefOf("[next](other-page)")?.[1]).toBe("other-page");
  });
});

describe("unified diff parsing", () => {
  it("splits files and classifies their lines", () => {
    const files = parseUnifiedDiff(
      [
        "diff --git a/src/a.ts b/src/a.ts",
        "index 1..2 100644",
        "--- a/src/a.ts",
        "+++ b/src/a.ts",
        "@@ -1,2 +1,2 @@",
        " same",
        "-old",
        "+new",
        "diff --git a/b.txt b/b.txt",
        "new file mode 100644",
        "+added",
      ].join("\n"),
    );
    expect(files.map((f) => f.name)).toEqual(["src/a.ts", "b.txt"]);
    expect(files[0].lines.map((l) => l.kind)).toEqual(["meta", "meta", "meta", "hunk", "ctx", "del", "add"]);
    expect(files[1].lines.map((l) => l.kind)).toEqual(["meta", "add"]);
  });

  it("names a bare hunk after its +++ header, and keeps a header-less one unnamed", () => {
    expect(parseUnifiedDiff("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b")[0].name).toBe("x");
    expect(parseUnifiedDiff("@@ -1 +1 @@\n-a\n+b")[0]).toMatchObject({ name: "" });
  });
});
