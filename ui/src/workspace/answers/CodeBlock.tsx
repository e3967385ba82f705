// A code block of an answer: a toolbar (language, line wrapping, copy) and the code, highlighted
// once the language's highlighter has loaded. Tokens become React elements: no markup string from
// the highlighter ever reaches the page. Long code is highlighted a piece of lines at a time (a
// slice whose lines are not all highlighted yet shows plain), code over a size limit shows plain,
// and the code renders in slices of lines: when the block grows, the slices before the one that
// changed are neither cut again nor rendered again, and a long block shows a few slices more each
// frame rather than all in one.
import { memo, useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type SyntheticEvent } from "react";
import { useTranslation } from "react-i18next";

import { CodeTokens, highlighterFor, loadedHighlighter, MAX_HIGHLIGHTED_CHARS, MAX_HIGHLIGHTED_LINES, tokenizeInPieces, type CodeHighlighter, type HighlightToken } from "./highlighting";

export const COPY_FEEDBACK_MS = 1600;
/** Lines of one slice of a code block. */
export const SLICE_LINES = 200;
/** Slices a long block shows in its first frame, and more in each frame after it. */
export const SLICES_PER_FRAME = 10;

export interface CodeBlockProps {
  /** The code: its text, or its lines. Lines a growing block had before are not read again when
   * they are the same strings (as the lines of a streamed answer's open block are). */
  code: string | readonly string[];
  language?: string;
  highlight?: boolean;
}

function useHighlighter(language: string, enabled: boolean): { highlighter: CodeHighlighter | null; loading: boolean } {
  const [, setLoaded] = useState(0);
  const known = enabled && language ? loadedHighlighter(language) : null;
  const loading = enabled && !!language && known === undefined;
  useEffect(() => {
    if (!loading) return;
    let live = true;
    void highlighterFor(language).then(() => {
      if (live) setLoaded((n) => n + 1);
    });
    return () => {
      live = false;
    };
  }, [language, loading]);
  return { highlighter: known ?? null, loading };
}

interface Tokens {
  /** Token lines of the first lines of the code; null when the code shows plain. */
  lines: HighlightToken[][] | null;
  pending: boolean;
}

const PLAIN: Tokens = { lines: null, pending: false };

/** The block's token lines so far: those of the code it had before are kept as far as the code
 * still begins with them, and only the rest is tokenized. No code (null): the block shows plain. */
function useTokens(highlighter: CodeHighlighter | null, language: string, code: string | null): Tokens {
  const [, setProgress] = useState(0);
  const tokens = useRef<CodeTokens | null>(null);
  const owner = useRef<{ highlighter: CodeHighlighter; language: string } | null>(null);
  const enabled = highlighter !== null && code !== null;
  if (enabled && (owner.current?.highlighter !== highlighter || owner.current.language !== language)) {
    owner.current = { highlighter, language };
    tokens.current = new CodeTokens(highlighter, language);
  }
  if (enabled) tokens.current!.update(code);
  useEffect(() => {
    if (!enabled) return;
    return tokenizeInPieces(tokens.current!, code, () => setProgress((n) => n + 1));
  }, [enabled, highlighter, language, code]);
  if (!enabled) return PLAIN;
  const current = tokens.current!;
  return { lines: current.lines, pending: !current.done };
}

/** A style record of the highlighter as React's style object (custom properties kept as they are). */
function reactStyle(style: Record<string, string> | undefined): CSSProperties | undefined {
  if (!style) return undefined;
  const result: Record<string, string> = {};
  for (const [name, value] of Object.entries(style)) {
    result[name.startsWith("--") ? name : name.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase())] = value;
  }
  return result as CSSProperties;
}

const stop = (event: SyntheticEvent) => event.stopPropagation();
const stopKeys = (event: KeyboardEvent) => {
  if (event.key !== "Escape") event.stopPropagation();
};

const TokenSlice = memo(
  function TokenSlice({ lines }: { lines: HighlightToken[][] }) {
    return lines.map((line, index) => (
      <span key={index} className="code-block-line">
        {line.map((token) => (
          <span key={token.offset} style={reactStyle(token.htmlStyle)}>
            {token.content}
          </span>
        ))}
        {"\n"}
      </span>
    ));
  },
  (before, after) => before.lines.length === after.lines.length && before.lines.every((line, index) => line === after.lines[index]),
);

/** Lines of the code, a slice at a time, and each slice's text (a line feed after each line but the
 * code's last). */
interface Slice {
  lines: readonly string[];
  text: string;
}

const PlainSlice = memo(function PlainSlice({ slice }: { slice: Slice }) {
  return slice.text;
});

/** The code cut into slices of lines, kept between renders: when the code changes, the slices
 * before the first line that changed (and before the last slice of the code it had, whose last
 * line may have grown) stay the same objects, and only the rest are cut again. */
class CodeSlices {
  #lines: readonly string[] = [];
  #slices: Slice[] = [];
  #chars = 0;

  update(lines: readonly string[]): void {
    const before = this.#lines;
    if (lines === before) return;
    let same = 0;
    const kept = Math.min(before.length - 1, lines.length);
    while (same < kept && before[same] === lines[same]) same++;
    const slices = this.#slices.slice(0, Math.floor(same / SLICE_LINES));
    this.#chars = 0;
    for (const slice of slices) this.#chars += slice.text.length;
    for (let start = slices.length * SLICE_LINES; start < lines.length; start += SLICE_LINES) {
      const part = lines.slice(start, start + SLICE_LINES);
      const text = start + part.length < lines.length ? `${part.join("\n")}\n` : part.join("\n");
      slices.push({ lines: part, text });
      this.#chars += text.length;
    }
    this.#slices = slices;
    this.#lines = lines;
  }

  get slices(): readonly Slice[] {
    return this.#slices;
  }

  /** Whether the code is small enough to highlight. */
  get highlightable(): boolean {
    return this.#lines.length <= MAX_HIGHLIGHTED_LINES && this.#chars <= MAX_HIGHLIGHTED_CHARS;
  }
}

/** How many slices show: a few more each frame until all do. */
function useShownSlices(total: number): number {
  const [shown, setShown] = useState(SLICES_PER_FRAME);
  const behind = shown < total;
  useEffect(() => {
    if (!behind) return;
    const frame = requestAnimationFrame(() => setShown((n) => n + SLICES_PER_FRAME));
    return () => cancelAnimationFrame(frame);
  }, [behind, shown]);
  return shown;
}

/** The code's slices: their highlighted lines, and the rest plain. A slice gains highlighted lines a
 * piece at a time, so that no render makes the elements of more lines than a piece has. Each slice
 * is a block of its own, so that the engine lays out again only the slice whose lines changed (the
 * last, as a block streams in), not every line of the block. */
function SlicesOf({ slices, tokens }: { slices: readonly Slice[]; tokens: Tokens }) {
  const shown = useShownSlices(slices.length);
  const highlighted = tokens.lines ?? [];
  return slices.slice(0, shown).map((slice, index) => {
    const start = index * SLICE_LINES;
    const end = start + slice.lines.length;
    let content;
    if (highlighted.length <= start) {
      content = <PlainSlice key="p" slice={slice} />;
    } else {
      const lines = <TokenSlice key="t" lines={highlighted.slice(start, end)} />;
      const rest = slice.lines.slice(highlighted.length - start).join("\n");
      content = highlighted.length >= end ? lines : [lines, <PlainSlice key="r" slice={{ lines: [], text: index < slices.length - 1 ? `${rest}\n` : rest }} />];
    }
    return (
      <span key={index} className="code-block-slice">
        {content}
      </span>
    );
  });
}

function linesOf(code: string | readonly string[]): readonly string[] {
  return typeof code === "string" ? code.split("\n") : code;
}

export function CodeBlock({ code, language = "", highlight = true }: CodeBlockProps) {
  const { t } = useTranslation();
  const [wrap, setWrap] = useState(true);
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const { highlighter, loading } = useHighlighter(language, highlight);
  const sliced = useRef<CodeSlices | null>(null);
  sliced.current ??= new CodeSlices();
  const lines = useMemo(() => linesOf(code), [code]);
  sliced.current.update(lines);
  const slices = sliced.current.slices;
  // Code over the size limit is never joined again: it shows plain, slice by slice.
  const text = useMemo(
    () => (highlighter && sliced.current!.highlightable ? (typeof code === "string" ? code : slices.map((slice) => slice.text).join("")) : null),
    [highlighter, code, slices],
  );
  const tokens = useTokens(highlighter, language, text);

  useEffect(() => {
    if (copy === "idle") return;
    const timer = setTimeout(() => setCopy("idle"), COPY_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [copy]);

  const copyCode = () => {
    const whole = typeof code === "string" ? code : code.join("\n");
    const write = navigator.clipboard?.writeText?.(whole) ?? Promise.reject(new Error("no clipboard"));
    write.then(
      () => setCopy("copied"),
      (error: unknown) => {
        console.error("Could not copy code", error);
        setCopy("failed");
      },
    );
  };

  const name = highlighter?.name || language || t("answers.code");
  const copyLabel = copy === "copied" ? t("answers.copied") : copy === "failed" ? t("answers.copyFailed") : t("answers.copyCode");
  return (
    <div className="code-block" dir="ltr">
      <div className="code-block-toolbar" onClick={stop} onPointerDown={stop} onMouseDown={stop} onKeyDown={stopKeys}>
        <span className="code-block-language">{name}</span>
        <button type="button" className="code-block-action" aria-pressed={wrap} onClick={() => setWrap((on) => !on)}>
          {t("answers.wrapLines")}
        </button>
        <button type="button" className="code-block-action" onClick={copyCode}>
          {copyLabel}
        </button>
      </div>
      {loading ? (
        <div className="code-block-skeleton" aria-busy="true">
          {[0, 1, 2, 3].map((bar) => (
            <span key={bar} className="code-block-skeleton-bar" />
          ))}
        </div>
      ) : (
        <pre
          className="code-block-content"
          data-wrap={wrap ? "true" : "false"}
          data-loading={tokens.pending ? "true" : "false"}
          tabIndex={0}
          style={tokens.lines?.length && highlighter ? reactStyle(highlighter.containerStyle) : undefined}
        >
          <code>
            <SlicesOf slices={slices} tokens={tokens} />
          </code>
        </pre>
      )}
    </div>
  );
}
