import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { keepRendered, type Held } from "./virtualRange";

// The element that scrolls the rows: the execution view's event pane.
export const ScrollerContext = createContext<RefObject<HTMLDivElement | null> | null>(null);

// How many rows beyond the visible ones stay rendered on either side, so that
// a short scroll or a keyboard step finds them already laid out.
const OVERSCAN = 10;

// The rows of a long list, of which only those in and near the view are in the
// page: an execution with thousands of events opens as fast as a short one.
// Rows may be of any height and change it later (markdown, images, a tool card
// opened); each is measured as it renders. The rows a text selection touches
// stay rendered while it lasts, so scrolling away and back keeps it.
export function VirtualRows<T>({
  items,
  keyOf,
  estimate,
  render,
  as: Outer = "div",
  itemAs: Item = "div",
  className,
  itemClassName,
  label,
}: {
  items: readonly T[];
  keyOf: (item: T) => string | number;
  estimate: number;
  render: (item: T) => ReactNode;
  as?: "div" | "ol";
  itemAs?: "div" | "li";
  className?: string;
  itemClassName?: string;
  label?: string;
}) {
  const scroller = useContext(ScrollerContext);
  const list = useRef<HTMLElement | null>(null);
  // Where the list starts within the scrolled content (something may sit above it).
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const el = list.current;
    const pane = scroller?.current;
    if (!el || !pane) return;
    const m = Math.round(el.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop);
    if (m !== margin) setMargin(m);
  });

  // The scrolling pane is an ancestor: its element is attached after this
  // list's first layout pass, so the list looks for it once more afterwards.
  const [, setAttached] = useState(false);
  useEffect(() => setAttached(true), []);

  const held = useRef<Held | null>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const keyOfRef = useRef(keyOf);
  keyOfRef.current = keyOf;
  useEffect(() => {
    const onSelection = () => {
      const el = list.current;
      const selection = document.getSelection();
      if (!el || !selection || selection.isCollapsed || selection.rangeCount === 0) {
        held.current = null;
        return;
      }
      const rowOf = (node: Node | null) => {
        const element = node instanceof Element ? node : node?.parentElement;
        const row = element?.closest<HTMLElement>("[data-index]");
        if (!row || !el.contains(row)) return undefined;
        const item = itemsRef.current[Number(row.dataset.index)];
        return item === undefined ? undefined : keyOfRef.current(item);
      };
      const anchor = rowOf(selection.anchorNode);
      const focus = rowOf(selection.focusNode);
      held.current = anchor === undefined && focus === undefined ? null : { anchor, focus };
    };
    document.addEventListener("selectionchange", onSelection);
    return () => document.removeEventListener("selectionchange", onSelection);
  }, []);

  // Stable between renders that change no rows: a new key reader makes the
  // virtualizer lay out every row again.
  const getItemKey = useCallback((index: number) => keyOf(items[index]), [items, keyOf]);
  const estimateSize = useCallback(() => estimate, [estimate]);
  const extract = useCallback(
    (range: Range) => keepRendered(defaultRangeExtractor(range), held.current, itemsRef.current, keyOfRef.current),
    [],
  );
  const virtualizer = useVirtualizer<HTMLDivElement, HTMLElement>({
    count: items.length,
    getScrollElement: () => scroller?.current ?? null,
    estimateSize,
    getItemKey,
    overscan: OVERSCAN,
    scrollMargin: margin,
    rangeExtractor: extract,
    // Rows render in React's own time; a synchronous render on every scroll
    // event would only slow scrolling down.
    useFlushSync: false,
  });

  return (
    <Outer
      ref={(node: HTMLElement | null) => {
        list.current = node;
      }}
      className={className}
      aria-label={label}
      style={{ position: "relative", height: virtualizer.getTotalSize() }}
    >
      {virtualizer.getVirtualItems().map((v) => (
        <Item
          key={v.key}
          data-index={v.index}
          ref={virtualizer.measureElement}
          className={itemClassName}
          style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start - margin}px)` }}
        >
          {render(items[v.index])}
        </Item>
      ))}
    </Outer>
  );
}
