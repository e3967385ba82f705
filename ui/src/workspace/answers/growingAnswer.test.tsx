import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import * as inline from "./inline";
import { MarkdownAnswer, RENDER_STEP } from "./MarkdownAnswer";

vi.mock("./inline", async (original) => {
  const actual = await original<typeof import("./inline")>();
  return { ...actual, parseInline: vi.fn(actual.parseInline) };
});

const parseInline = vi.mocked(inline.parseInline);

afterEach(() => {
  vi.useRealTimers();
  parseInline.mockClear();
});

describe("a growing answer", () => {
  it("renders again only the part that changed as the answer grows", () => {
    const paragraphs = Array.from({ length: 200 }, (_, n) => `Paragraph **${n}** goes on.`);
    const { container, rerender } = render(<MarkdownAnswer text={paragraphs.join("\n\n")} />);
    expect(parseInline.mock.calls.length).toBeGreaterThanOrEqual(200);
    const first = container.querySelector("p");

    parseInline.mockClear();
    rerender(<MarkdownAnswer text={`${paragraphs.join("\n\n")} And on.\n\nNext`} />);
    expect(new Set(parseInline.mock.calls.map(([text]) => text))).toEqual(new Set(["Paragraph **198** goes on.", "Paragraph **199** goes on. And on.", "Next"]));
    expect(container.querySelector("p")).toBe(first);
    expect([...container.querySelectorAll("p")].map((p) => p.textContent).slice(-3)).toEqual(["Paragraph 198 goes on.", "Paragraph 199 goes on. And on.", "Next"]);
  });

  it("shows a long answer in a few steps, a frame apart, until all of it shows", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const paragraph = `${"word ".repeat(199)}end`;
    const paragraphs = Array.from({ length: Math.ceil((3 * RENDER_STEP) / paragraph.length) }, (_, n) => `${n} ${paragraph}`);
    const text = paragraphs.join("\n\n");
    const { container } = render(<MarkdownAnswer text={text} />);
    const shown = () => container.textContent!.length;
    const steps = [shown()];
    while (steps.length < 10 && steps[steps.length - 1] < paragraphs.join("").length) {
      act(() => vi.advanceTimersToNextFrame());
      steps.push(shown());
    }
    expect(steps[0]).toBeLessThanOrEqual(RENDER_STEP);
    expect(steps.length).toBeGreaterThanOrEqual(3);
    expect(steps).toEqual([...steps].sort((a, b) => a - b));
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(paragraphs);
  });

  it("adds no more than a step of a long answer in a frame, however far it has come", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const paragraph = `${"word ".repeat(199)}end`;
    const paragraphs = Array.from({ length: Math.ceil((6 * RENDER_STEP) / paragraph.length) }, (_, n) => `${n} ${paragraph}`);
    const { container } = render(<MarkdownAnswer text={paragraphs.join("\n\n")} />);
    const shown = () => container.textContent!.length;
    const steps = [shown()];
    while (steps.length < 20 && steps[steps.length - 1] < paragraphs.join("").length) {
      act(() => vi.advanceTimersToNextFrame());
      steps.push(shown());
    }
    const added = steps.slice(1).map((length, k) => length - steps[k]);
    // Each step ends at a line break: a step may show the rest of the line the last one cut before.
    expect(Math.max(...added)).toBeLessThanOrEqual(RENDER_STEP + paragraph.length);
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(paragraphs);
  });

  it.each([
    ["list", (n: number) => `- item **${n}** of the list`],
    ["paragraph", (n: number) => `line **${n}** of the paragraph`],
    ["table", (n: number) => `| **${n}** | cell |`],
  ])("reads the inline text of a growing %s's new lines only", (kind, line) => {
    const head = kind === "table" ? "| a | b |\n|---|---|\n" : "";
    const lines = Array.from({ length: 900 }, (_, n) => line(n));
    const text = `${head}${lines.join("\n")}`;
    const { container, rerender } = render(<MarkdownAnswer text={text.slice(0, 512)} />);
    parseInline.mockClear();
    for (let end = 1024; end < text.length + 512; end += 512) rerender(<MarkdownAnswer text={text.slice(0, end)} />);
    // Every piece reading all the lines again would read them about fifty times over.
    expect(parseInline.mock.calls.length).toBeLessThan(3 * lines.length);
    expect(container.textContent).toContain("899");
  });
});
