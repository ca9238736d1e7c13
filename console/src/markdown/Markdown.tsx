import { lazy, Suspense, useEffect, useMemo, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import type { PluggableList } from "unified";
import type { Element, ElementContent } from "hast";

// Page and event text never reaches the DOM as HTML: raw HTML in the source is
// dropped, the tree is sanitised, and the heavy renderers (highlighting,
// diagrams, math, diffs) are separate modules fetched the first time they are
// needed.
const CodeBlock = lazy(() => import("./CodeBlock"));
const Diagram = lazy(() => import("./Diagram"));
const DiffView = lazy(() => import("./DiffView"));

const schema = {
  ...defaultSchema,
  attributes: {
    ...defaultSchema.attributes,
    code: [["className", /^language-./, "math-inline", "math-display"]],
  },
};

type MathPlugins = { remark: PluggableList; rehype: PluggableList };
let mathPlugins: MathPlugins | null = null;
let mathLoading: Promise<MathPlugins> | null = null;

function loadMath(): Promise<MathPlugins> {
  mathLoading ??= import("./math").then((m) => {
    // Only $$...$$ is math: single dollars are far more often prices.
    mathPlugins = { remark: [[m.remarkMath, { singleDollarTextMath: false }]], rehype: [m.rehypeKatex] };
    return mathPlugins;
  });
  return mathLoading;
}

const MATH_HINT = /\$\$/;

function useMath(source: string): MathPlugins | null {
  const wanted = MATH_HINT.test(source);
  const [plugins, setPlugins] = useState<MathPlugins | null>(wanted ? mathPlugins : null);
  useEffect(() => {
    if (!wanted || plugins) return;
    let alive = true;
    loadMath().then(
      (p) => alive && setPlugins(p),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [wanted, plugins]);
  return wanted ? plugins : null;
}

function textOf(nodes: ElementContent[]): string {
  return nodes.map((n) => (n.type === "text" ? n.value : n.type === "element" ? textOf(n.children) : "")).join("");
}

function codeLanguage(code: Element): string | null {
  const classes = code.properties?.className;
  const list = Array.isArray(classes) ? classes.map(String) : [];
  const lang = list.find((c) => c.startsWith("language-"));
  return lang ? lang.slice("language-".length) : null;
}

function Pre({ node, children }: { node?: Element; children?: ReactNode }) {
  const code = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  if (!code) return <pre>{children}</pre>;
  const language = codeLanguage(code);
  const text = textOf(code.children).replace(/\n$/, "");
  const plain = (
    <pre>
      <code>{text}</code>
    </pre>
  );
  if (!language || language === "math") return <pre>{children}</pre>;
  let rendered: ReactNode;
  if (language === "mermaid") rendered = <Diagram source={text} />;
  else if (language === "diff" || language === "patch") rendered = <DiffView patch={text} />;
  else rendered = <CodeBlock code={text} language={language} />;
  return <Suspense fallback={plain}>{rendered}</Suspense>;
}

// A relative link between wiki pages names the other page's slug ("other-page",
// "./other-page", optionally with a #section): it stays inside the console, on
// that page of the same project. Anything else is not a page link.
const PAGE_LINK = /^(?:\.\/)?([A-Za-z0-9]+(?:-[A-Za-z0-9]+)*)(?:#.*)?$/;

export function wikiPageHref(target: string, projectId: string): string | null {
  const match = PAGE_LINK.exec(target);
  if (!match) return null;
  return `#/wiki/${encodeURIComponent(projectId)}/${encodeURIComponent(match[1].toLowerCase())}`;
}

function components(wikiProjectId: string | undefined): Components {
  return {
    pre: Pre,
    // Console links (#/...) and links between wiki pages stay in the console;
    // anything else opens apart from it so a page never replaces the
    // operator's work.
    a: ({ href, children }) => {
      const page = href && wikiProjectId !== undefined ? wikiPageHref(href, wikiProjectId) : null;
      if (page) return <a href={page}>{children}</a>;
      return href?.startsWith("#") ? (
        <a href={href}>{children}</a>
      ) : (
        <a href={href} target="_blank" rel="noopener noreferrer">
          {children}
        </a>
      );
    },
  };
}

const plainComponents = components(undefined);

// wikiProjectId: the project whose wiki the source belongs to, for its links
// to other pages.
export function Markdown({ source, wikiProjectId }: { source: string; wikiProjectId?: string }) {
  const math = useMath(source);
  const rendered = useMemo(
    () => (wikiProjectId === undefined ? plainComponents : components(wikiProjectId)),
    [wikiProjectId],
  );
  return (
    <div className="markdown">
      <ReactMarkdown
        remarkPlugins={[remarkGfm, ...(math?.remark ?? [])]}
        rehypePlugins={[[rehypeSanitize, schema], ...(math?.rehype ?? [])]}
        components={rendered}
        skipHtml
      >
        {source}
      </ReactMarkdown>
    </div>
  );
}
