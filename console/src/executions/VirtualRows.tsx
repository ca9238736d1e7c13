import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode, type RefObject } from "react";
import { flushSync } from "react-dom";
import {
  defaultRangeExtractor,
  elementScroll,
  measureElement as measureRow,
  observeElementOffset,
  useVirtualizer,
  type Range,
  type Virtualizer,
} from "@tanstack/react-virtual";
import { keepRendered, SizeEstimates, type Held } from "./virtualRange";

// The element that scrolls the rows (the execution view's event pane):
// whether it keeps to the newest output at its end, and a word from the rows
// when they moved it themselves, which is no reader leaving the end.
export interface ScrollPane {
  element: RefObject<HTMLDivElement | null>;
  following: () => boolean;
  moved: () => void;
}
export const ScrollerContext = createContext<ScrollPane | null>(null);

// How many rows beyond the visible ones stay rendered on either side, so that
// a short scroll or a keyboard step finds them already laid out.
const OVERSCAN = 10;

// The rows of a long list, of which only those in and near the view are in the
// page: an execution with thousands of events opens as fast as a short one.
// Rows may be of any height and change it later (markdown, images, a tool card
// opened); each is measured as it renders. The rows a text selection touches
// stay rendered while it lasts, so scrolling away and back keeps it.
//
// A pane that follows the output shows its newest rows in every frame, however
// fast they come: rows render in the same frame as the scroll that brings them
// into view, and after every change of the rows the rows in the page are
// measured and the pane is put back at its end before the browser paints.
export function VirtualRows<T>({
  items,
  keyOf,
  estimate,
  kindOf,
  render,
  as: Outer = "div",
  itemAs: Item = "div",
  className,
  itemClassName,
  label,
}: {
  items: readonly T[];
  keyOf: (item: T) => string | number;
  // A first guess at a row's height, until rows of its kind have been measured.
  estimate: number;
  // Rows of one kind are of similar heights.
  kindOf?: (item: T) => string;
  render: (item: T) => ReactNode;
  as?: "div" | "ol";
  itemAs?: "div" | "li";
  className?: string;
  itemClassName?: string;
  label?: string;
}) {
  const pane = useContext(ScrollerContext);
  const scroller = pane?.element;
  const list = useRef<HTMLElement | null>(null);
  // Where the list starts within the scrolled content (something may sit above it).
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const el = list.current;
    const box = scroller?.current;
    if (!el || !box) return;
    const m = Math.round(el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop);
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
  const kindOfRef = useRef(kindOf);
  kindOfRef.current = kindOf;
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
  const sizes = useRef<SizeEstimates | null>(null);
  sizes.current ??= new SizeEstimates(estimate);
  const learn = useCallback((node: HTMLElement, size: number) => {
    const item = itemsRef.current[Number(node.dataset.index)];
    if (item !== undefined) sizes.current!.set(keyOfRef.current(item), kindOfRef.current?.(item), size);
  }, []);
  const estimateSize = useCallback((index: number) => {
    const item = itemsRef.current[index];
    return sizes.current!.estimate(item === undefined ? undefined : kindOfRef.current?.(item));
  }, []);
  const extract = useCallback(
    (range: Range) => keepRendered(defaultRangeExtractor(range), held.current, itemsRef.current, keyOfRef.current),
    [],
  );
  // The virtualizer learns where the pane is scrolled from its scroll events,
  // which arrive a frame after the pane moved; the pane's own moves to its
  // end are told to it at once, so that it renders the rows there in time.
  const reportOffset = useRef<((offset: number, isScrolling: boolean) => void) | null>(null);
  const observeOffset = useCallback(
    (instance: Virtualizer<HTMLDivElement, HTMLElement>, report: (offset: number, isScrolling: boolean) => void) => {
      reportOffset.current = report;
      return observeElementOffset(instance, report);
    },
    [],
  );
  // Rows measured by the resize observer (an image that loaded, a row that
  // grew) move the rows after them before the frame is painted, not a frame
  // later with the rows overlapping meanwhile.
  const observed = useRef(false);
  const measure = useCallback(
    (node: HTMLElement, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLDivElement, HTMLElement>) => {
      // The virtualizer moves the pane by what a row above the view grew,
      // from where it believes the pane is: a reader's move it has not heard
      // of yet (a row brought into view a moment ago) would be undone.
      const el = scroller?.current;
      if (el && instance.scrollOffset !== el.scrollTop) reportOffset.current?.(el.scrollTop, false);
      if (entry && !observed.current) {
        observed.current = true;
        queueMicrotask(() => {
          observed.current = false;
        });
      }
      const size = measureRow(node, entry, instance);
      learn(node, size);
      return size;
    },
    [learn, scroller],
  );
  // The virtualizer's own moves: it keeps the rows in view still when a row
  // above them changes height.
  const scrollTo = useCallback(
    (offset: number, options: { adjustments?: number; behavior?: ScrollBehavior }, instance: Virtualizer<HTMLDivElement, HTMLElement>) => {
      // Whether the reader moved the pane since it was last looked at is
      // told before this move is taken for the pane's own.
      pane?.following();
      elementScroll(offset, options, instance);
      pane?.moved();
    },
    [pane],
  );
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const onChange = useCallback(() => {
    if (!observed.current) return;
    observed.current = false;
    flushSync(rerender);
  }, []);
  const virtualizer = useVirtualizer<HTMLDivElement, HTMLElement>({
    count: items.length,
    getScrollElement: () => scroller?.current ?? null,
    estimateSize,
    getItemKey,
    overscan: OVERSCAN,
    scrollMargin: margin,
    rangeExtractor: extract,
    observeElementOffset: observeOffset,
    measureElement: measure,
    scrollToFn: scrollTo,
    onChange,
  });

  useLayoutEffect(() => {
    const el = scroller?.current;
    if (!el || !pane?.following()) return;
    // New rows and rows that changed (a tool run that grew) are measured now
    // rather than by the observer after the next frame's layout. The pane is
    // put back at its end below, so no row above the view moves it.
    virtualizer.shouldAdjustScrollPositionOnItemSizeChange = () => false;
    try {
      for (const item of virtualizer.getVirtualItems()) {
        const node = virtualizer.elementsCache.get(item.key);
        if (!node?.isConnected) continue;
        const size = node.offsetHeight;
        if (size === item.size) continue;
        learn(node, size);
        virtualizer.resizeItem(item.index, size);
      }
    } finally {
      virtualizer.shouldAdjustScrollPositionOnItemSizeChange = undefined;
    }
    const end = el.scrollHeight - el.clientHeight;
    if (Math.abs(el.scrollTop - end) >= 1) {
      el.scrollTop = end;
      pane.moved();
    }
    if (virtualizer.scrollOffset !== el.scrollTop) reportOffset.current?.(el.scrollTop, false);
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
