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

// Heights for rows not measured yet: the mean of the rows of the same kind
// measured so far, else of all rows measured, else the caller's guess. Rows
// placed close to their real height move little when they are measured. A row
// measured again (an image that loaded) counts with its latest height.
export class SizeEstimates {
  private readonly rows = new Map<string | number, { kind: string | undefined; size: number }>();
  private readonly byKind = new Map<string, { sum: number; count: number }>();
  private sum = 0;

  constructor(private readonly guess: number) {}

  set(key: string | number, kind: string | undefined, size: number): void {
    const before = this.rows.get(key);
    if (before) this.count(before.kind, -before.size, -1);
    this.rows.set(key, { kind, size });
    this.count(kind, size, 1);
  }

  estimate(kind: string | undefined): number {
    const seen = kind === undefined ? undefined : this.byKind.get(kind);
    if (seen && seen.count > 0) return Math.round(seen.sum / seen.count);
    return this.rows.size > 0 ? Math.round(this.sum / this.rows.size) : this.guess;
  }

  private count(kind: string | undefined, size: number, rows: number): void {
    this.sum += size;
    if (kind === undefined) return;
    const seen = this.byKind.get(kind) ?? { sum: 0, count: 0 };
    seen.sum += size;
    seen.count += rows;
    this.byKind.set(kind, seen);
  }
}
