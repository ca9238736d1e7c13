export const PRODUCT_NAME = "Loomwright";

export function App() {
  return (
    <main className="placeholder">
      <h1>{PRODUCT_NAME}</h1>
      <p>The web console is not built yet. The server&apos;s REST API answers under /api.</p>
    </main>
  );
}
