import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { MarkdownAnswer } from "./MarkdownAnswer";
import { WINDOWED_FROM } from "./answerWindows";

/** The page's intersection observers, with a view the test moves: `flush` reports each watched
 * window that is new or whose side of the view changed, as the engine does once a frame. A
 * rendered window is as tall as a tenth of its text (`scale`), one away as its kept height. */
class View {
  inView: (window: Element, index: number) => boolean = () => false;
  laidOut = true;
  scale = 0.1;
  readonly observers = new Set<{ callback: IntersectionObserverCallback; targets: Map<Element, boolean | null> }>();

  height(target: Element): number {
    return target.childElementCount ? (target.textContent?.length ?? 0) * this.scale : parseFloat((target as HTMLElement).style.height || "0");
  }

  flush() {
    const windows = [...document.querySelectorAll(".markdown-answer-window")];
    for (const observer of this.observers) {
      const entries = [...observer.targets]
        .map(([target, last]) => ({ target, near: this.inView(target, windows.indexOf(target)), last }))
        .filter(({ near, last }) => near !== last)
        .map(({ target, near }) => {
          observer.targets.set(target, near);
          const height = this.laidOut ? this.height(target) : 0;
          return { target, isIntersecting: near, rootBounds: { height: this.laidOut ? 600 : 0 }, boundingClientRect: { top: 0, height } } as unknown as IntersectionObserverEntry;
        });
      if (entries.length) act(() => observer.callback(entries, {} as IntersectionObserver));
    }
  }

  install() {
    const view = this;
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        readonly entry = { callback: null as unknown as IntersectionObserverCallback, targets: new Map<Element, boolean | null>() };
        constructor(callback: IntersectionObserverCallback) {
          this.entry.callback = callback;
          view.observers.add(this.entry);
        }
        observe(target: Element) {
          this.entry.targets.set(target, null);
        }
        unobserve(target: Element) {
          this.entry.targets.delete(target);
        }
        disconnect() {
          this.entry.targets.clear();
          view.observers.delete(this.entry);
        }
      },
    );
  }
}

const paragraphs = Array.from({ length: Math.ceil((2.5 * WINDOWED_FROM) / 1000) }, (_, n) => `Paragraph ${n} ${"word ".repeat(197)}end`);
const answer = paragraphs.join("\n\n");

let view: View;
beforeEach(() => {
  view = new View();
  view.install();
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
});
afterEach(() => vi.unstubAllGlobals());

/** Streams `text` into an answer in pieces, a frame and a round of reports after each. */
function stream(text: string, piece = 16 * 1024, into?: HTMLElement) {
  const { container, rerender } = render(<MarkdownAnswer text={text.slice(0, piece)} />, into && { container: into.appendChild(document.createElement("div")) });
  const settle = () => {
    for (let n = 0; n < 20; n++) {
      act(() => vi.advanceTimersToNextFrame());
      view.flush();
    }
  };
  settle();
  for (let end = 2 * piece; end < text.length + piece; end += piece) {
    rerender(<MarkdownAnswer text={text.slice(0, end)} />);
    settle();
  }
  const windows = () => [...container.querySelectorAll<HTMLElement>(".markdown-answer-window")];
  return { container, rerender, settle, windows };
}

describe("a long answer's windows", () => {
  it("keep only their height away from the view, and their text again near it", () => {
    const { container, settle, windows } = stream(answer);
    const shown = windows();
    expect(shown.length).toBeGreaterThan(4);
    // The open window stays whole; every other one keeps the height it had and no elements.
    const away = shown.slice(0, -1);
    expect(away.every((window) => window.childElementCount === 0 && parseFloat(window.style.height) > 1000)).toBe(true);
    expect(shown[shown.length - 1].textContent).toContain(paragraphs[paragraphs.length - 1]);
    const rendered = container.querySelectorAll("p").length;
    expect(rendered).toBeLessThan(paragraphs.length * 0.7);

    view.inView = () => true;
    settle();
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(paragraphs);
    expect(windows().every((window) => window.style.height === "")).toBe(true);
  });

  it("stay whole while the answer is not laid out, and a window that closes is asked again", () => {
    view.laidOut = false;
    const { container, settle, windows } = stream(answer);
    expect(container.querySelectorAll("p").length).toBe(paragraphs.length);

    view.laidOut = true;
    // The engine reports only changes: a window that stays away would not be heard of again.
    for (const observer of view.observers) for (const target of observer.targets.keys()) observer.targets.set(target, null);
    settle();
    expect(windows().slice(0, -1).every((window) => window.childElementCount === 0)).toBe(true);
  });

  it("keep what is on screen in place when a window above it comes back at another height", () => {
    const area = document.createElement("div");
    area.style.overflowY = "auto";
    document.body.append(area);
    const { settle, windows } = stream(answer, undefined, area);
    const first = windows()[0];
    const kept = parseFloat(first.style.height);
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const top = this === area ? 0 : this === first ? -kept - 500 : 1000;
      return { top, height: view.height(this) } as DOMRect;
    });
    area.scrollTop = 5000;

    // The page is now wider or narrower: the window comes back at half its kept height.
    view.scale = 0.05;
    view.inView = (_, index) => index <= 1;
    settle();
    expect(first.childElementCount).toBeGreaterThan(0);
    expect(area.scrollTop).toBeCloseTo(5000 - kept / 2);
    area.remove();
  });

  it("show sections that changed while away when they come back, without rendering every window at once", () => {
    const { container, rerender, settle } = stream(answer);
    const before = container.querySelectorAll("p").length;
    rerender(<MarkdownAnswer text={answer} highlightCode={false} />);
    settle();
    expect(container.querySelectorAll("p").length).toBe(before);
    view.inView = () => true;
    settle();
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(paragraphs);
  });
});
