// The math typesetter module, its own chunk with its own style sheet and fonts. The answer text is
// untrusted: KaTeX runs with `trust: false` (no \href, \url, \includegraphics or \html… commands
// produce links, images or attributes; they render as plain text), strict parsing, and caps on
// sizes and macro expansion. Its output is the only library markup the page inserts.
import katex from "katex";
import "katex/dist/katex.min.css";

export const MAX_SIZE_EM = 20;
export const MAX_EXPAND = 1000;

export function renderFormula(tex: string, display: boolean): string {
  return katex.renderToString(tex, {
    displayMode: display,
    trust: false,
    strict: "error",
    throwOnError: false,
    maxSize: MAX_SIZE_EM,
    maxExpand: MAX_EXPAND,
    output: "htmlAndMathml",
  });
}
