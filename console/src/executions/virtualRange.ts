// The rows a text selection starts and ends in, by key: keys stay with their
// rows when rows are added or filtered, indices do not.
export interface Held {
  anchor: string | number | undefined;
  focus: string | number | undefined;
}

// The indices to render: those in and near the view, plus every row from the
// selection's first to its last, so that a selection survives scrolling away.
export function keepRendered<T>(
  visible: number[],
  held: Held | null,
  items: readonly T[],
  keyOf: (item: T) => string | number,
): number[] {
  if (!held) return visible;
  const wanted = [held.anchor, held.focus].filter((k) => k !== undefined);
  const found: number[] = [];
  for (let i = 0; i < items.length && found.length < wanted.length; i++) {
    const k = keyOf(items[i]);
    for (const w of wanted) if (w === k) found.push(i);
  }
  if (found.length === 0) return visible;
  const lo = Math.min(...found);
  const hi = Math.max(...found);
  const all = new Set(visible);
  for (let i = lo; i <= hi; i++) all.add(i);
  if (all.size === visible.length) return visible;
  return [...all].sort((a, b) => a - b);
}
