// The inline grammar of answers: code spans, math, escapes, links, strong, emphasis and
// strike-through. The parser scans left to right for the earliest construct. It stays linear on
// hostile input: nesting stops at MAX_INLINE_DEPTH, long texts stay plain, bounded constructs have a
// length cap, and each kind of closer search remembers where it last found (or failed to find) a
// closer, so that later openers never rescan the same stretch.

export type InlineNode =
  | { type: "text"; text: string }
  | { type: "code"; text: string }
  | { type: "math"; tex: string; display: boolean }
  | { type: "link"; url: string; children: InlineNode[] }
  | { type: "strong" | "emphasis" | "strike"; children: InlineNode[] };

export const MAX_INLINE_DEPTH = 8;
export const MAX_INLINE_LENGTH = 16_000;
const SPAN_LIMIT = 4000;

const WIDE_SCRIPT = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const ASCII_PUNCTUATION = /[!-/:-@[-`{-~]/;
const SPACE = /\s/;

/** A letter or digit; letters of the Han, Hiragana, Katakana and Hangul scripts count as none. */
function isWordChar(c: string | undefined): boolean {
  return c !== undefined && LETTER_OR_DIGIT.test(c) && !WIDE_SCRIPT.test(c);
}
const isSpace = (c: string | undefined) => c === undefined || SPACE.test(c);
const isDigit = (c: string | undefined) => c !== undefined && c >= "0" && c <= "9";
const isAlnum = (c: string | undefined) => c !== undefined && LETTER_OR_DIGIT.test(c);

/** A URL a link may carry. */
export function isLinkUrl(url: string): boolean {
  return /^(?:https?:\/\/|mailto:)/i.test(url) && !/\s/.test(url);
}

type CloserKind = "strongWord" | "strongInWord" | "strongUnderscore" | "strike" | "emStar" | "emUnderscore";

class InlineParser {
  readonly #text: string;
  readonly #depth: number;
  // Backtick runs: start → matching run's start (-1 when unmatched), and each run's length.
  readonly #codeClose = new Map<number, number>();
  readonly #runLength = new Map<number, number>();
  readonly #closers = new Map<CloserKind, { from: number; found: number }>();
  readonly #next = new Map<string, { from: number; found: number }>();

  constructor(text: string, depth: number) {
    this.#text = text;
    this.#depth = depth;
    this.#indexCodeRuns();
  }

  #indexCodeRuns(): void {
    const text = this.#text;
    const runs: { start: number; length: number }[] = [];
    for (let i = 0; i < text.length; ) {
      if (text[i] !== "`") {
        i++;
        continue;
      }
      let j = i;
      while (text[j] === "`") j++;
      runs.push({ start: i, length: j - i });
      i = j;
    }
    // Pair runs left to right: a run closes at the next run of the same length.
    const nextOfLength = new Map<number, number>();
    const next: number[] = new Array(runs.length);
    for (let k = runs.length - 1; k >= 0; k--) {
      next[k] = nextOfLength.get(runs[k].length) ?? -1;
      nextOfLength.set(runs[k].length, k);
    }
    let k = 0;
    while (k < runs.length) {
      const run = runs[k];
      this.#runLength.set(run.start, run.length);
      const m = next[k];
      const contentLength = m >= 0 ? runs[m].start - (run.start + run.length) : 0;
      if (m >= 0 && contentLength >= 1 && contentLength <= SPAN_LIMIT + 1) {
        this.#codeClose.set(run.start, runs[m].start);
        this.#runLength.set(runs[m].start, runs[m].length);
        for (let skip = k + 1; skip < m; skip++) this.#runLength.set(runs[skip].start, runs[skip].length);
        k = m + 1;
      } else {
        this.#codeClose.set(run.start, -1);
        k++;
      }
    }
  }

  /** Past a code span (or an unmatched run of two or more backticks) starting at `i`, else `i`. */
  #stepOverCode(i: number): number {
    const close = this.#codeClose.get(i);
    if (close === undefined) return i;
    const length = this.#runLength.get(i) ?? 1;
    if (close >= 0) return close + length;
    return length >= 2 ? i + length : i;
  }

  /** The first position at or after `from` where `valid` holds, stepping over code spans. */
  #findCloser(kind: CloserKind, from: number, valid: (j: number) => boolean): number {
    const memo = this.#closers.get(kind);
    if (memo && memo.from <= from && (memo.found < 0 || from <= memo.found)) return memo.found;
    const text = this.#text;
    let j = from;
    let found = -1;
    while (j < text.length) {
      const past = this.#stepOverCode(j);
      if (past !== j) {
        j = past;
        continue;
      }
      if (valid(j)) {
        found = j;
        break;
      }
      j++;
    }
    this.#closers.set(kind, { from, found });
    return found;
  }

  /** Where the search for a closer starts: past a code span that opens the content, else one
   * character into it (a closer needs content before it). */
  #closerSearchStart(contentStart: number): number {
    const past = this.#stepOverCode(contentStart);
    return past !== contentStart ? past : contentStart + 1;
  }

  /** The next occurrence of `token` at or after `from`, remembered per token. */
  #indexOf(token: string, from: number): number {
    const memo = this.#next.get(token);
    if (memo && memo.from <= from && (memo.found < 0 || from <= memo.found)) return memo.found;
    const found = this.#text.indexOf(token, from);
    this.#next.set(token, { from, found });
    return found;
  }

  #inner(start: number, end: number): InlineNode[] {
    return parseInline(this.#text.slice(start, end), this.#depth + 1);
  }

  parse(): InlineNode[] {
    const text = this.#text;
    const nodes: InlineNode[] = [];
    let plain = "";
    const push = (node: InlineNode) => {
      if (plain) nodes.push({ type: "text", text: plain });
      plain = "";
      nodes.push(node);
    };
    let i = 0;
    while (i < text.length) {
      const result = this.#construct(i);
      if (result) {
        if (result.node) push(result.node);
        else plain += result.literal;
        i = result.end;
      } else {
        plain += text[i++];
      }
    }
    if (plain) nodes.push({ type: "text", text: plain });
    return nodes;
  }

  #construct(i: number): { node?: InlineNode; literal?: string; end: number } | null {
    const text = this.#text;
    const c = text[i];
    switch (c) {
      case "`": {
        const close = this.#codeClose.get(i);
        const length = this.#runLength.get(i) ?? 1;
        if (close === undefined || close < 0) return { literal: text.slice(i, i + length), end: i + length };
        return { node: { type: "code", text: text.slice(i + length, close) }, end: close + length };
      }
      case "$":
        return this.#dollarMath(i);
      case "\\":
        return this.#backslash(i);
      case "[":
      case "<":
        return this.#link(i);
      case "*":
        return this.#star(i);
      case "_":
        return this.#underscore(i);
      case "~":
        return this.#strike(i);
      default:
        return null;
    }
  }

  #dollarMath(i: number): { node: InlineNode; end: number } | null {
    const text = this.#text;
    if (text[i + 1] === "$") {
      const close = this.#indexOf("$$", i + 2);
      if (close > i + 2) {
        const body = text.slice(i + 2, close);
        if (!/[$\n]/.test(body)) return { node: { type: "math", tex: body.trim(), display: true }, end: close + 2 };
      }
      return null;
    }
    const first = text[i + 1];
    if (first === undefined || isSpace(first)) return null;
    let j = i + 1;
    while (j < text.length) {
      const ch = text[j];
      if (ch === "$" || ch === "\n") break;
      if (ch === "\\") {
        if (j + 1 >= text.length || text[j + 1] === "\n") return null;
        j += 2;
        continue;
      }
      j++;
    }
    if (text[j] !== "$" || j === i + 1 || isSpace(text[j - 1]) || isDigit(text[j + 1])) return null;
    return { node: { type: "math", tex: text.slice(i + 1, j).trim(), display: false }, end: j + 1 };
  }

  #backslash(i: number): { node?: InlineNode; literal?: string; end: number } | null {
    const text = this.#text;
    const next = text[i + 1];
    if (next === "[" || next === "(") {
      const closer = next === "[" ? "\\]" : "\\)";
      const close = this.#indexOf(closer, i + 3);
      if (close >= 0 && close - (i + 2) <= SPAN_LIMIT) {
        return { node: { type: "math", tex: text.slice(i + 2, close).trim(), display: next === "[" }, end: close + 2 };
      }
    }
    if (next !== undefined && ASCII_PUNCTUATION.test(next)) return { literal: next, end: i + 2 };
    return null;
  }

  #link(i: number): { node: InlineNode; end: number } | null {
    const text = this.#text;
    if (text[i] === "<") {
      const match = /<([^\s<>]+)>/y;
      match.lastIndex = i;
      const found = match.exec(text);
      if (!found || !isLinkUrl(found[1])) return null;
      return { node: { type: "link", url: found[1], children: [{ type: "text", text: found[1] }] }, end: i + found[0].length };
    }
    const close = this.#indexOf("]", i + 1);
    if (close < 0 || text[close + 1] !== "(" || text.slice(i + 1, close).includes("\n")) return null;
    const end = this.#indexOf(")", close + 2);
    if (end < 0) return null;
    const url = text.slice(close + 2, end).trim();
    if (!isLinkUrl(url) || url.includes("(")) return null;
    return { node: { type: "link", url, children: this.#inner(i + 1, close) }, end: end + 1 };
  }

  #star(i: number): { node?: InlineNode; literal?: string; end: number } | null {
    const text = this.#text;
    const before = text[i - 1];
    if (text[i + 1] === "*") {
      if (before === "*" || isSpace(text[i + 2])) return null;
      const inWord = isWordChar(before);
      const close = this.#findCloser(inWord ? "strongInWord" : "strongWord", this.#closerSearchStart(i + 2), (j) => {
        if (text[j] !== "*" || text[j + 1] !== "*" || isSpace(text[j - 1])) return false;
        const after = text[j + 2];
        if (after === "*" || isDigit(after)) return false;
        return !(inWord && isWordChar(after));
      });
      if (close < 0) return { literal: "**", end: i + 2 };
      return { node: { type: "strong", children: this.#inner(i + 2, close) }, end: close + 2 };
    }
    if (isWordChar(before) || before === "*" || before === "\\") return null;
    const first = text[i + 1];
    if (first === undefined || isSpace(first) || first === "*") return null;
    const close = this.#findCloser("emStar", this.#closerSearchStart(i + 1), (j) => {
      const prev = text[j - 1];
      return text[j] === "*" && !isSpace(prev) && prev !== "*" && prev !== "\\" && text[j + 1] !== "*" && !isDigit(text[j + 1]);
    });
    if (close < 0) return null;
    return { node: { type: "emphasis", children: this.#inner(i + 1, close) }, end: close + 1 };
  }

  #underscore(i: number): { node?: InlineNode; end: number } | null {
    const text = this.#text;
    const before = text[i - 1];
    if (text[i + 1] === "_") {
      if (isAlnum(before) || before === "_" || isSpace(text[i + 2]) || text[i + 2] === "_") return null;
      const close = this.#findCloser("strongUnderscore", this.#closerSearchStart(i + 2), (j) => {
        const after = text[j + 2];
        return text[j] === "_" && text[j + 1] === "_" && !isSpace(text[j - 1]) && text[j - 1] !== "_" && !isAlnum(after) && after !== "_";
      });
      if (close >= 0 && close - (i + 2) <= SPAN_LIMIT) {
        return { node: { type: "strong", children: this.#inner(i + 2, close) }, end: close + 2 };
      }
      return null;
    }
    if (isWordChar(before) || before === "_" || before === "\\") return null;
    const first = text[i + 1];
    if (first === undefined || isSpace(first)) return null;
    const close = this.#findCloser("emUnderscore", this.#closerSearchStart(i + 1), (j) => {
      const prev = text[j - 1];
      const after = text[j + 1];
      return text[j] === "_" && !isSpace(prev) && prev !== "_" && prev !== "\\" && after !== "_" && !isAlnum(after);
    });
    if (close < 0) return null;
    return { node: { type: "emphasis", children: this.#inner(i + 1, close) }, end: close + 1 };
  }

  #strike(i: number): { node: InlineNode; end: number } | null {
    const text = this.#text;
    if (text[i + 1] !== "~" || isSpace(text[i + 2])) return null;
    const close = this.#findCloser("strike", this.#closerSearchStart(i + 2), (j) => text[j] === "~" && text[j + 1] === "~" && !isSpace(text[j - 1]));
    if (close < 0 || close - (i + 2) > SPAN_LIMIT) return null;
    return { node: { type: "strike", children: this.#inner(i + 2, close) }, end: close + 2 };
  }
}

/** The inline nodes of `text` at nesting level `depth`; too deep or too long stays plain text. */
export function parseInline(text: string, depth = 0): InlineNode[] {
  if (!text) return [];
  if (depth > MAX_INLINE_DEPTH || text.length > MAX_INLINE_LENGTH) return [{ type: "text", text }];
  return new InlineParser(text, depth).parse();
}
