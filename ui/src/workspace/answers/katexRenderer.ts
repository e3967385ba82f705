// The math typesetter module, its own chunk with its own style sheet and fonts. The answer text is
// untrusted: KaTeX runs with `trust: false` (no \href, \url, \includegraphics or \html… commands
// produce links, images or attributes; they render as plain text), strict parsing, and caps on
// sizes and macro expansion. Its output is the only library markup the page inserts.
//
// KaTeX's own caps bound neither the work nor the output: its parser recurses once per nested
// group (a few thousand nested fractions overflow the stack, an error `throwOnError: false` lets
// through), its time and output grow with the length of the formula, and a macro the formula
// defines may expand to thousands of symbols per use. So a formula is typeset only within bounds
// (its length, how deeply its groups nest, no macro definitions); any other formula, and one the
// typesetter fails on, is left to the caller to show as its source text.
import katex from "katex";
import "katex/dist/katex.min.css";

export const MAX_SIZE_EM = 20;
export const MAX_EXPAND = 1000;
/** The longest formula typeset, in UTF-16 code units: one takes a few milliseconds to typeset. */
export const MAX_FORMULA_LENGTH = 2000;
/** How deeply braces, \left…\right pairs and environments may nest in a formula typeset. */
export const MAX_FORMULA_DEPTH = 24;

// Commands that define or rebind macros.
const MACRO_DEFINITION = /\\(?:[gex]?def|let|futurelet|global|(?:re)?newcommand|providecommand)(?![A-Za-z])/;

/** Whether `tex` is within the bounds of what is typeset. */
export function withinBounds(tex: string): boolean {
  if (tex.length > MAX_FORMULA_LENGTH || MACRO_DEFINITION.test(tex)) return false;
  let depth = 0;
  for (let i = 0; i < tex.length; i += 1) {
    const c = tex[i];
    if (c === "\\") {
      const name = /^[A-Za-z]+/.exec(tex.slice(i + 1, i + 7))?.[0] ?? "";
      if (name === "left" || name === "begin") depth += 1;
      else if (name === "right" || name === "end") depth -= 1;
      // A control word, or a control symbol such as \{ (no group).
      i += Math.max(name.length, 1);
    } else if (c === "{") {
      depth += 1;
    } else if (c === "}") {
      depth -= 1;
    }
    if (depth > MAX_FORMULA_DEPTH) return false;
  }
  return true;
}

/** The formula typeset as HTML, or null when it is out of bounds or cannot be typeset. */
export function renderFormula(tex: string, display: boolean): string | null {
  if (!withinBounds(tex)) return null;
  try {
    return katex.renderToString(tex, {
      displayMode: display,
      trust: false,
      strict: "error",
      throwOnError: false,
      maxSize: MAX_SIZE_EM,
      maxExpand: MAX_EXPAND,
      output: "htmlAndMathml",
    });
  } catch {
    // Not a TeX error (those are rendered as errors by KaTeX), but a failure of the typesetter
    // itself, such as running out of stack.
    return null;
  }
}
