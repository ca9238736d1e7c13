import { common, createLowlight } from "lowlight";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";

// Highlighting builds a syntax tree that React renders as elements: no HTML text.
const lowlight = createLowlight(common);

export default function CodeBlock({ code, language }: { code: string; language: string }) {
  const lang = language.toLowerCase();
  if (!lowlight.registered(lang)) {
    return (
      <pre>
        <code>{code}</code>
      </pre>
    );
  }
  const tree = lowlight.highlight(lang, code);
  return (
    <pre className="hljs">
      <code className={`language-${lang}`}>{toJsxRuntime(tree, { Fragment, jsx, jsxs })}</code>
    </pre>
  );
}
