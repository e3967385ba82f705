// A code block of an answer: a toolbar (language, line wrapping, copy) and the code, highlighted
// once the language's highlighter has loaded. Tokens become React elements: no markup string from
// the highlighter ever reaches the page. Long code is highlighted a piece of lines at a time (the
// lines not highlighted yet show plain after those that are), code over a size limit shows plain,
// and the code renders in slices of lines: a slice that did not change is left alone when the block
// grows, and a long block shows a few slices more each frame rather than all in one.
import { memo, useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type SyntheticEvent } from "react";
import { useTranslation } from "react-i18next";

import { CodeTokens, highlightable, highlighterFor, loadedHighlighter, tokenizeInPieces, type CodeHighlighter, type HighlightToken } from "./highlighting";

export const COPY_FEEDBACK_MS = 1600;
/** Lines of one slice of a code block. */
export const SLICE_LINES = 200;
/** Slices a long block shows in its first frame, and more in each frame after it. */
export const SLICES_PER_FRAME = 10;

export interface CodeBlockProps {
  code: string;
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
  /** Where the lines not highlighted start in the code. */
  offset: number;
  pending: boolean;
}

const PLAIN: Tokens = { lines: null, offset: 0, pending: false };

/** The block's token lines so far: those of the code it had before are kept as far as the code
 * still begins with them, and only the rest is tokenized. */
function useTokens(highlighter: CodeHighlighter | null, language: string, code: string): Tokens {
  const [, setProgress] = useState(0);
  const tokens = useRef<CodeTokens | null>(null);
  const owner = useRef<{ highlighter: CodeHighlighter; language: string } | null>(null);
  const enabled = highlighter !== null && highlightable(code);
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
  return { lines: current.lines, offset: current.lines ? current.offset : 0, pending: !current.done };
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

const PlainSlice = memo(function PlainSlice({ text }: { text: string }) {
  return text;
});

/** Text cut into slices of whole lines. */
function textSlices(text: string): string[] {
  const slices: string[] = [];
  let start = 0;
  while (start < text.length) {
    let end = start - 1;
    for (let n = 0; n < SLICE_LINES && end < text.length; n++) {
      end = text.indexOf("\n", end + 1);
      if (end < 0) end = text.length;
    }
    slices.push(text.slice(start, end + 1));
    start = end + 1;
  }
  return slices;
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

/** The code's slices: its highlighted lines, then its plain rest. */
function CodeSlices({ code, tokens }: { code: string; tokens: Tokens }) {
  const lines = tokens.lines ?? [];
  const lineSlices: HighlightToken[][][] = [];
  for (let start = 0; start < lines.length; start += SLICE_LINES) lineSlices.push(lines.slice(start, start + SLICE_LINES));
  const plainSlices = textSlices(code.slice(tokens.lines ? tokens.offset : 0));
  const shown = useShownSlices(lineSlices.length + plainSlices.length);
  return (
    <>
      {lineSlices.slice(0, shown).map((slice, index) => (
        <TokenSlice key={`t${index}`} lines={slice} />
      ))}
      {plainSlices.slice(0, Math.max(0, shown - lineSlices.length)).map((text, index) => (
        <PlainSlice key={`p${index}`} text={text} />
      ))}
    </>
  );
}

export function CodeBlock({ code, language = "", highlight = true }: CodeBlockProps) {
  const { t } = useTranslation();
  const [wrap, setWrap] = useState(true);
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const { highlighter, loading } = useHighlighter(language, highlight);
  const tokens = useTokens(highlighter, language, code);

  useEffect(() => {
    if (copy === "idle") return;
    const timer = setTimeout(() => setCopy("idle"), COPY_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [copy]);

  const copyCode = () => {
    const write = navigator.clipboard?.writeText?.(code) ?? Promise.reject(new Error("no clipboard"));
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
            <CodeSlices code={code} tokens={tokens} />
          </code>
        </pre>
      )}
    </div>
  );
}
