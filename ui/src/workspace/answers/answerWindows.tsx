// The windows of a long answer. Past its first part, an answer's sections are rendered in windows
// of a few thousand elements; a window far from the visible part of the scroll area it sits in
// keeps only its height and gives up its elements, and renders them again as it comes near. A
// reopened or streamed answer of megabytes so keeps the page's elements (and its memory, and the
// time the engine spends on them) to what is near the view, while its scroll height stays true.
import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

/** An answer's text before this many characters is always rendered; past it, in windows. */
export const WINDOWED_FROM = 128 * 1024;
/** A window closes once its sections hold this many characters (or a group's count of sections). */
export const WINDOW_TEXT = 16 * 1024;
/** How far beyond the visible part, above and below, windows stay rendered. */
const NEAR_MARGIN = "100% 0px";

/** The nearest ancestor that scrolls vertically, or null for the page itself. */
function scrollArea(element: Element): Element | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    if (/^(auto|scroll|overlay)$/.test(getComputedStyle(at).overflowY)) return at;
  }
  return null;
}

type Report = (entry: IntersectionObserverEntry) => void;

/** Watches the windows of one answer: one observer for all of them, made with the first. An engine
 * without intersection observers renders every window. */
export class WindowWatch {
  #observer: IntersectionObserver | null = null;
  #area: Element | null = null;
  readonly #reports = new Map<Element, Report>();

  watch(target: Element, report: Report): () => void {
    if (typeof IntersectionObserver === "undefined") return () => {};
    if (!this.#observer) {
      this.#area = scrollArea(target);
      this.#observer = new IntersectionObserver((entries) => entries.forEach((entry) => this.#reports.get(entry.target)?.(entry)), { root: this.#area, rootMargin: NEAR_MARGIN });
    }
    this.#reports.set(target, report);
    this.#observer.observe(target);
    return () => {
      this.#reports.delete(target);
      this.#observer?.unobserve(target);
    };
  }

  /** Asks for a fresh report on `target`: the observer reports only changes, and a window that
   * rendered again away from the view would otherwise never hear that it still is. */
  again(target: Element): void {
    if (!this.#observer || !this.#reports.has(target)) return;
    this.#observer.unobserve(target);
    this.#observer.observe(target);
  }

  /** A window above the visible part grew or shrank from `before` to its height now: the scroll
   * position moves with it, so that what is on screen stays where it is. */
  keepInPlace(target: Element, before: number): void {
    const area = this.#area ?? document.scrollingElement;
    if (!area) return;
    const box = target.getBoundingClientRect();
    const top = this.#area ? this.#area.getBoundingClientRect().top : 0;
    if (box.top < top && box.height !== before) area.scrollTop += box.height - before;
  }

  stop(): void {
    this.#observer?.disconnect();
    this.#observer = null;
    this.#reports.clear();
  }
}

/** Whether a report says the window is away from the view, with a height to keep: not when the
 * answer is not laid out at all (hidden), where every window would report away with no height. */
function awayHeight(entry: IntersectionObserverEntry): number | null {
  if (entry.isIntersecting || !entry.rootBounds?.height) return null;
  return entry.boundingClientRect.height > 0 ? entry.boundingClientRect.height : null;
}

/** One window of sections. `open` marks the answer's last window, which still grows: it stays
 * rendered wherever it is. */
export const AnswerWindow = memo(function AnswerWindow({ elements, watch, open }: { elements: ReactNode[]; watch: WindowWatch; open: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  // The height the window keeps while away, or null while its elements are rendered.
  const [away, setAway] = useState<number | null>(null);
  // Sections that change while the window is away show when it comes back: rendering them at once
  // would render every window of the answer in one go (a new mark on its choices, say).
  const hidden = away !== null;
  const isOpen = useRef(open);
  isOpen.current = open;

  useEffect(() => watch.watch(box.current!, (entry) => setAway(isOpen.current ? null : awayHeight(entry))), [watch]);

  // Back from away: keep what is on screen in place. Rendered (and when the window closes), ask
  // where it now is.
  const keptHeight = useRef<number | null>(null);
  useLayoutEffect(() => {
    const target = box.current!;
    const before = keptHeight.current;
    keptHeight.current = away;
    if (hidden) return;
    if (before !== null) watch.keepInPlace(target, before);
    watch.again(target);
  }, [hidden, away, open, watch]);

  return (
    <div ref={box} className="markdown-answer-window" style={hidden ? { height: away } : undefined}>
      {hidden ? null : elements}
    </div>
  );
});
