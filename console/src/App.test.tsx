import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { App } from "./App";

describe("App", () => {
  it("names the product and says the console is not built yet", () => {
    const html = renderToStaticMarkup(<App />);
    expect(html).toContain("<h1>Loomwright</h1>");
    expect(html).toContain("not built yet");
  });
});
