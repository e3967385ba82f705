// A code block of an answer: a toolbar (language, line wrapping, copy) and the code, highlighted
// once the language's highlighter has loaded. Tokens become React elements: no markup string from
// the highlighter ever reaches the page.
import { useEffect, useState, type CSSProperties, type KeyboardEvent, type SyntheticEvent } from "react";
import { useTranslation } from "react-i18next";

import { highlighterFor, loadedHighlighter, tokenize, type CodeHighlighter, type HighlightToken } from "./highlighting";

export const COPY_FEEDBACK_MS = 1600;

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

/** Token lines; undefined while tokenizing is pending, null without a highlighter or when it failed. */
function useTokens(highlighter: CodeHighlighter | null, language: string, code: string): HighlightToken[][] | null | undefined {
  const [result, setResult] = useState<{ key: string; lines: HighlightToken[][] | null } | null>(null);
  const key = `${language}\u0000${code}`;
  useEffect(() => {
    if (!highlighter) return;
    return tokenize(highlighter, language, code, (lines) => setResult({ key, lines }));
  }, [highlighter, language, code, key]);
  if (!highlighter) return null;
  return result?.key === key ? result.lines : undefined;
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

export function CodeBlock({ code, language = "", highlight = true }: CodeBlockProps) {
  const { t } = useTranslation();
  const [wrap, setWrap] = useState(true);
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const { highlighter, loading } = useHighlighter(language, highlight);
  const lines = useTokens(highlighter, language, code);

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
          data-loading={lines === undefined ? "true" : "false"}
          tabIndex={0}
          style={lines && highlighter ? reactStyle(highlighter.containerStyle) : undefined}
        >
          <code>
            {lines
              ? lines.map((line, index) => (
                  <span key={index} className="code-block-line">
                    {line.map((token) => (
                      <span key={token.offset} style={reactStyle(token.htmlStyle)}>
                        {token.content}
                      </span>
                    ))}
                    {"\n"}
                  </span>
                ))
              : code}
          </code>
        </pre>
      )}
    </div>
  );
}
