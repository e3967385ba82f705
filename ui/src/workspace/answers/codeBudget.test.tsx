import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { CodeBlock, SLICE_LINES, SLICES_PER_FRAME } from "./CodeBlock";
import { MarkdownAnswer } from "./MarkdownAnswer";
import { CodeTokens, MAX_HIGHLIGHTED_CHARS, MAX_HIGHLIGHTED_LINES, PIECE_LINES, setHighlighterImport, type CodeHighlighter } from "./highlighting";

afterEach(() => {
  setHighlighterImport(() => import("./syntaxHighlighting"));
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** A highlighter of one token per line that records the pieces it is asked for; its state counts
 * the lines before the piece, and each token says which line of the whole code it is. */
function lineHighlighter(): CodeHighlighter & { pieces: string[] } {
  const pieces: string[] = [];
  return {
    name: "Lines",
    pieces,
    containerStyle: {},
    tokenize: () => {
      throw new Error("tokenized whole");
    },
    tokenizePiece(code, state) {
      pieces.push(code);
      const before = (state as number | undefined) ?? 0;
      const lines = code.split("\n").map((content, n) => [{ content, offset: 0, htmlStyle: { "--line": String(before + n) } }]);
      return { lines, state: before + lines.length };
    },
  };
}

function useFakeHighlighter(highlighter: CodeHighlighter) {
  setHighlighterImport(async () => ({ loadCodeHighlighter: async () => highlighter }));
  const idle: Array<() => void> = [];
  vi.stubGlobal("requestIdleCallback", (run: () => void) => idle.push(run));
  return { idle, runIdle: () => act(() => { while (idle.length) idle.shift()!(); }) };
}

/** Runs animation frames until none is asked for. */
function runFrames() {
  for (let n = 0; n < 1000 && vi.getTimerCount() > 0; n++) act(() => vi.advanceTimersToNextFrame());
}

const codeOf = (lines: number, from = 0) => Array.from({ length: lines }, (_, n) => `line ${from + n} = value(${from + n})`).join("\n");

describe("highlighting long code", () => {
  it("tokenizes a piece of lines per idle period, each going on from the state the one before ended in", () => {
    const highlighter = lineHighlighter();
    const tokens = new CodeTokens(highlighter, "lines");
    const code = codeOf(2 * PIECE_LINES + 50);
    tokens.update(code);
    const steps: number[] = [];
    while (!tokens.done) {
      tokens.step();
      steps.push(tokens.lines!.length);
    }
    // Whole pieces, then the last line alone: it is the one that may still grow.
    expect(steps).toEqual([PIECE_LINES, 2 * PIECE_LINES, 2 * PIECE_LINES + 49, 2 * PIECE_LINES + 50]);
    expect(tokens.lines!.map((line) => line[0].htmlStyle!["--line"])).toEqual(code.split("\n").map((_, n) => String(n)));
    expect(tokens.lines!.map((line) => line[0].content).join("\n")).toBe(code);
  });

  it("tokenizes only what a growing block gained, and all again from where an edit begins", () => {
    const highlighter = lineHighlighter();
    const tokens = new CodeTokens(highlighter, "lines");
    const code = codeOf(1000);
    // Streamed in pieces of 700 characters, cutting lines anywhere.
    for (let end = 700; end < code.length + 700; end += 700) {
      tokens.update(code.slice(0, end));
      tokens.step(true);
    }
    const tokenized = highlighter.pieces.join("").length;
    expect(tokens.lines!.map((line) => line[0].content).join("\n")).toBe(code);
    // Each piece of the stream costs what it brought and the line it ended inside.
    expect(tokenized).toBeLessThan(code.length + (code.length / 700) * 40);

    highlighter.pieces.length = 0;
    const edited = code.replace("line 950 ", "line 950 edited ");
    tokens.update(edited);
    tokens.step(true);
    expect(tokens.lines!.map((line) => line[0].content).join("\n")).toBe(edited);
    // From the last line break the stream's tokens went on from before the edit.
    const again = highlighter.pieces.join("\n");
    expect(edited.endsWith(again) && again.includes("line 950 edited")).toBe(true);
    expect(again.split("\n").length).toBeLessThan(1000 - 950 + 40);
  });

  it("shows code over the size limit plain, its text whole, without highlighting it", async () => {
    const highlighter = lineHighlighter();
    const { idle } = useFakeHighlighter(highlighter);
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const cases = [codeOf(MAX_HIGHLIGHTED_LINES + 1), "x".repeat(MAX_HIGHLIGHTED_CHARS + 1)];
    for (const code of cases) {
      const { container, unmount } = render(<CodeBlock code={code} language="lines" />);
      await act(async () => {});
      runFrames();
      const pre = container.querySelector("pre")!;
      expect([pre.textContent === code, pre.dataset.loading, pre.querySelectorAll(".code-block-line").length]).toEqual([true, "false", 0]);
      unmount();
    }
    expect([highlighter.pieces, idle]).toEqual([[], []]);
  });

  it("renders a long block a few slices a frame, highlighted lines first and the rest plain", async () => {
    const highlighter = lineHighlighter();
    const { runIdle } = useFakeHighlighter(highlighter);
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const code = codeOf(MAX_HIGHLIGHTED_LINES);
    const { container } = render(<CodeBlock code={code} language="lines" />);
    await act(async () => {});
    const pre = container.querySelector("pre")!;
    const shownLines = () => pre.textContent!.split("\n").length;
    expect(shownLines()).toBe(SLICES_PER_FRAME * SLICE_LINES + 1);
    const frames = [];
    while (pre.textContent !== code && frames.length < 100) {
      act(() => vi.advanceTimersToNextFrame());
      frames.push(shownLines());
    }
    expect(frames.length).toBeGreaterThan(0);
    expect(pre.textContent).toBe(code);

    await runIdle();
    expect(pre.querySelectorAll(".code-block-line")).toHaveLength(MAX_HIGHLIGHTED_LINES);
    expect([pre.dataset.loading, pre.textContent]).toEqual(["false", `${code}\n`]);
  });

  it("gives a slice its highlighted lines a piece at a time, the rest of it plain, its text whole", async () => {
    const highlighter = lineHighlighter();
    const { idle } = useFakeHighlighter(highlighter);
    const code = codeOf(3 * SLICE_LINES + 10);
    const { container } = render(<CodeBlock code={code} language="lines" />);
    await act(async () => {});
    const pre = container.querySelector("pre")!;
    const counts = [];
    while (idle.length) {
      act(() => idle.shift()!());
      counts.push(pre.querySelectorAll(".code-block-line").length);
      expect(pre.textContent!.startsWith(code) && pre.textContent!.length - code.length <= 1).toBe(true);
    }
    expect(counts.slice(0, 4)).toEqual([PIECE_LINES, 2 * PIECE_LINES, 3 * PIECE_LINES, 4 * PIECE_LINES]);
    expect(counts.at(-1)).toBe(3 * SLICE_LINES + 10);
  });

  it("goes on from the grammar state of the piece before with the real grammar", async () => {
    const { loadCodeHighlighter } = await import("./syntaxHighlighting");
    const python = (await loadCodeHighlighter("python"))!;
    // A string opened in the first piece and closed in the second.
    const code = [...Array.from({ length: PIECE_LINES - 1 }, (_, n) => `x${n} = ${n}`), 'doc = """begin', "inside the string", 'end"""', "y = 1"].join("\n");
    const tokens = new CodeTokens(python, "python");
    tokens.update(code);
    while (!tokens.done) tokens.step();
    const whole = python.tokenize(code);
    const styled = (lines: typeof whole) => lines.map((line) => line.map((token) => [token.content, token.htmlStyle]));
    expect(styled(tokens.lines!)).toEqual(styled(whole));
    // Inside the string, not code.
    expect(tokens.lines![PIECE_LINES][0].htmlStyle).toEqual(whole[PIECE_LINES - 1].at(-1)!.htmlStyle);
    expect(tokens.lines![PIECE_LINES][0].htmlStyle).not.toEqual(whole[PIECE_LINES + 2][0].htmlStyle);
    // Loading the grammar takes a while on a busy machine.
  }, 30_000);
});

/** Lines an operation went through: lines joined into a text, lines a text was split into, and
 * searches in a text (each going through the lines up to what it finds). */
function countLineWork() {
  const counted = { lines: 0 };
  const join = Array.prototype.join;
  const split = String.prototype.split;
  const indexOf = String.prototype.indexOf;
  vi.spyOn(Array.prototype, "join").mockImplementation(function (this: unknown[], separator?: string) {
    counted.lines += this.length;
    return join.call(this, separator);
  });
  vi.spyOn(String.prototype, "split").mockImplementation(function (this: string, ...args: Parameters<string["split"]>) {
    const parts = split.apply(this, args);
    counted.lines += parts.length;
    return parts;
  } as typeof String.prototype.split);
  vi.spyOn(String.prototype, "indexOf").mockImplementation(function (this: string, search: string, from?: number) {
    counted.lines++;
    return indexOf.call(this, search, from);
  });
  return counted;
}

describe("a growing code block", () => {
  afterEach(() => vi.restoreAllMocks());

  it("costs what each piece adds: the lines it showed are not joined, split or searched again; no text is lost and copying gives all of it", async () => {
    useFakeHighlighter(lineHighlighter());
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const code = codeOf(3 * MAX_HIGHLIGHTED_LINES);
    const open = `Some words.\n\n\`\`\`lines\n${code}`;
    const { container, rerender } = render(<MarkdownAnswer text={open.slice(0, 100)} />);
    await act(async () => {});
    const counted = countLineWork();
    const work: number[] = [];
    for (let end = 100; end < open.length; ) {
      end = Math.min(open.length, end + 2048);
      counted.lines = 0;
      rerender(<MarkdownAnswer text={open.slice(0, end)} />);
      runFrames();
      work.push(counted.lines);
    }
    vi.restoreAllMocks();
    // Past the size limit the block shows plain. A piece (about 85 lines) costs its own lines, cut
    // and joined, and those of the open slice and of one it may start, however long the block has
    // grown: going through all of its 12,000 lines again would cost tens of thousands.
    const late = work.slice(Math.floor(work.length / 2));
    expect(Math.max(...late)).toBeLessThan(4 * SLICE_LINES);
    // Closed, it is parsed once more, as a whole.
    rerender(<MarkdownAnswer text={`${open}\n\`\`\`\n\nAfter it.`} />);
    runFrames();
    const pre = container.querySelector("pre")!;
    expect(pre.textContent).toBe(code);
    fireEvent.click(screen.getByRole("button", { name: "Copy code" }));
    expect(writeText).toHaveBeenCalledWith(code);
  });
});
