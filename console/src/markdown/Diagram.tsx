import { useEffect, useId, useState } from "react";
import mermaid from "mermaid";

let initializedFor: string | null = null;

function ensureInitialized() {
  const dark = !document.documentElement.classList.contains("light");
  const theme = dark ? "dark" : "default";
  if (initializedFor === theme) return;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    theme,
    flowchart: { htmlLabels: false },
  });
  initializedFor = theme;
}

// The diagram is shown as an image of its SVG: an image cannot run scripts or
// reach the page, whatever the diagram source held.
export default function Diagram({ source }: { source: string }) {
  const id = `diagram-${useId().replace(/[^a-zA-Z0-9]/g, "")}`;
  const [svg, setSvg] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    ensureInitialized();
    mermaid.render(id, source).then(
      (result) => alive && setSvg(result.svg),
      (e: unknown) => alive && setError(e instanceof Error ? e.message : "Diagram failed to render"),
    );
    return () => {
      alive = false;
    };
  }, [id, source]);
  if (error) {
    return (
      <div className="diagram-error">
        <p role="alert">Diagram error: {error}</p>
        <pre>
          <code>{source}</code>
        </pre>
      </div>
    );
  }
  if (!svg) return <p className="muted">Rendering diagram…</p>;
  // The SVG says width="100%", which an image cannot honour: take the natural
  // width from its view box so small diagrams stay small.
  const viewBox = /viewBox="[-\d.]+ [-\d.]+ ([\d.]+) [\d.]+"/.exec(svg);
  const width = viewBox ? Math.ceil(Number(viewBox[1])) : undefined;
  return (
    <img
      className="diagram"
      alt="Diagram"
      width={width}
      src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`}
    />
  );
}
