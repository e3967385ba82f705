// The page's side of syntax highlighting: the highlighter module is imported on the first code
// block, one highlighter per language is kept (concurrent loads share one promise), token lines are
// cached in a least-recently-used table, and long code is tokenized in idle time, one job per idle
// period, so that a long answer never blocks typing or scrolling. A code block tokenizes in pieces
// of lines, each piece going on from the grammar state the one before it ended in, so that a block
// that grows (a streamed answer) tokenizes only what it gained, and a long one shows highlighted
// piece by piece. Code over a size limit is not highlighted at all: it shows as plain text.
import type { CodeHighlighter, HighlightToken } from "./syntaxHighlighting";

export type { CodeHighlighter, HighlightToken };

export const TOKEN_CACHE_SIZE = 200;
export const IMMEDIATE_TOKENIZE_LIMIT = 2000;
export const IDLE_TIMEOUT_MS = 250;
/** How many lines one idle job tokenizes: about 30 ms of the page's engine for typical code (the
 * highlighter takes 0.13 ms a line in Node and about 0.3 ms in the page). */
export const PIECE_LINES = 100;
/** Code longer than this, in lines or in characters, is shown plain: highlighted it would make
 * about 11 elements a line (a 4,000-line block: 44,000) and take about a second of idle time. */
export const MAX_HIGHLIGHTED_LINES = 4000;
export const MAX_HIGHLIGHTED_CHARS = 200_000;

export type HighlighterModule = { loadCodeHighlighter(language: string): Promise<CodeHighlighter | null> };

let importModule: () => Promise<HighlighterModule> = () => import("./syntaxHighlighting");
const highlighters = new Map<string, Promise<CodeHighlighter | null>>();
const loaded = new Map<string, CodeHighlighter | null>();

/** Replaces the module import (tests), forgetting every loaded highlighter and cached token line. */
export function setHighlighterImport(load: () => Promise<HighlighterModule>): void {
  importModule = load;
  highlighters.clear();
  loaded.clear();
  tokenCache.clear();
  queue.length = 0;
  scheduled = false;
}

/** The highlighter of a language once loaded (undefined while it has not been). */
export function loadedHighlighter(language: string): CodeHighlighter | null | undefined {
  return loaded.get(language.toLowerCase());
}

/** The highlighter of `language`; null when there is none or loading failed (logged). */
export function highlighterFor(language: string): Promise<CodeHighlighter | null> {
  const key = language.toLowerCase();
  let pending = highlighters.get(key);
  if (!pending) {
    pending = importModule()
      .then((module) => module.loadCodeHighlighter(key))
      .catch((error: unknown) => {
        console.error("Could not load code syntax highlighting", error);
        return null;
      })
      .then((highlighter) => {
        loaded.set(key, highlighter);
        return highlighter;
      });
    highlighters.set(key, pending);
  }
  return pending;
}

// ---- Token cache

export class LruCache<K, V> {
  readonly #entries = new Map<K, V>();
  constructor(readonly capacity: number) {}

  get(key: K): V | undefined {
    const value = this.#entries.get(key);
    if (value !== undefined) {
      this.#entries.delete(key);
      this.#entries.set(key, value);
    }
    return value;
  }

  set(key: K, value: V): void {
    this.#entries.delete(key);
    this.#entries.set(key, value);
    if (this.#entries.size > this.capacity) this.#entries.delete(this.#entries.keys().next().value as K);
  }

  has(key: K): boolean {
    return this.#entries.has(key);
  }

  get size(): number {
    return this.#entries.size;
  }

  clear(): void {
    this.#entries.clear();
  }
}

const tokenCache = new LruCache<string, HighlightToken[][]>(TOKEN_CACHE_SIZE);
const cacheKey = (language: string, code: string) => `${language.toLowerCase()}\u0000${code}`;

/** Cached token lines of code in a language, if tokenized before. */
export function cachedTokens(language: string, code: string): HighlightToken[][] | undefined {
  return tokenCache.get(cacheKey(language, code));
}

function tokenizeNow(highlighter: CodeHighlighter, language: string, code: string): HighlightToken[][] | null {
  try {
    const lines = highlighter.tokenize(code);
    tokenCache.set(cacheKey(language, code), lines);
    return lines;
  } catch (error) {
    console.error("Could not highlight code", error);
    return null;
  }
}

// ---- Idle-time queue

type Job = () => void;
const queue: Job[] = [];
let scheduled = false;

function runWhenIdle(run: () => void): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run, { timeout: IDLE_TIMEOUT_MS });
  else setTimeout(run, 0);
}

function schedule(): void {
  if (scheduled || queue.length === 0) return;
  scheduled = true;
  runWhenIdle(() => {
    scheduled = false;
    queue.shift()?.();
    schedule();
  });
}

/** Token lines of code: at once for short code (or from the cache), else in idle time. A result of
 * null means highlighting failed and the code shows plain. */
export function tokenize(
  highlighter: CodeHighlighter,
  language: string,
  code: string,
  done: (lines: HighlightToken[][] | null) => void,
): () => void {
  const cached = cachedTokens(language, code);
  if (cached) {
    done(cached);
    return () => {};
  }
  if (code.length <= IMMEDIATE_TOKENIZE_LIMIT) {
    done(tokenizeNow(highlighter, language, code));
    return () => {};
  }
  let cancelled = false;
  queue.push(() => {
    if (!cancelled) done(cachedTokens(language, code) ?? tokenizeNow(highlighter, language, code));
  });
  schedule();
  return () => {
    cancelled = true;
  };
}

// ---- Pieces of a growing block

/** A place the tokens of a code block can go on from: just after a line break, with the grammar
 * state the lines before it ended in. */
interface Checkpoint {
  offset: number;
  lines: number;
  state: unknown;
}

/** The token lines of one code block, tokenized a piece of lines at a time. When the code changes,
 * what the new code still begins with (up to the last line break before the change) is kept, and
 * tokenizing goes on from there. */
export class CodeTokens {
  readonly #highlighter: CodeHighlighter;
  readonly #language: string;
  #code = "";
  #lines: HighlightToken[][] = [];
  #checkpoints: Checkpoint[] = [{ offset: 0, lines: 0, state: undefined }];
  #failed = false;

  constructor(highlighter: CodeHighlighter, language: string) {
    this.#highlighter = highlighter;
    this.#language = language;
  }

  /** Takes the block's current code. */
  update(code: string): void {
    if (code === this.#code) return;
    const cached = cachedTokens(this.#language, code);
    let keep = 0;
    if (!cached) {
      const checkpoints = this.#checkpoints;
      keep = checkpoints.length - 1;
      const kept = (offset: number) => this.#code[offset - 1] === "\n" && code.startsWith(this.#code.slice(0, offset));
      while (keep > 0 && !kept(checkpoints[keep].offset)) keep--;
    }
    const checkpoint = this.#checkpoints[keep];
    this.#checkpoints.length = keep + 1;
    this.#lines.length = checkpoint.lines;
    this.#code = code;
    this.#failed = false;
    if (cached) {
      this.#lines = [...cached];
      this.#checkpoints.push({ offset: code.length, lines: cached.length, state: undefined });
    }
  }

  /** Token lines of the first lines of the code, so far; null when tokenizing failed. */
  get lines(): HighlightToken[][] | null {
    return this.#failed ? null : this.#lines;
  }

  /** Where the text of the lines not tokenized yet starts in the code. */
  get offset(): number {
    return Math.min(this.#checkpoints[this.#checkpoints.length - 1].offset, this.#code.length);
  }

  get done(): boolean {
    return this.#failed || this.#checkpoints[this.#checkpoints.length - 1].offset >= this.#code.length;
  }

  /** Tokenizes the next piece of lines (all the rest when `all`). A piece is whole lines; the
   * code's last line, which may still grow, is a piece of its own. */
  step(all = false): void {
    while (!this.done) {
      const from = this.#checkpoints[this.#checkpoints.length - 1];
      let end = from.offset - 1;
      let count = 0;
      for (; all || count < PIECE_LINES; count++) {
        const next = this.#code.indexOf("\n", end + 1);
        if (next < 0) break;
        end = next;
      }
      const next = count > 0 ? end + 1 : this.#code.length;
      try {
        const piece = this.#code.slice(from.offset, count > 0 ? end : undefined);
        const highlighter = this.#highlighter;
        const result = highlighter.tokenizePiece ? highlighter.tokenizePiece(piece, from.state) : { lines: highlighter.tokenize(piece), state: undefined };
        this.#lines.push(...result.lines);
        this.#checkpoints.push({ offset: next, lines: this.#lines.length, state: result.state });
      } catch (error) {
        console.error("Could not highlight code", error);
        this.#failed = true;
        return;
      }
      if (this.done) tokenCache.set(cacheKey(this.#language, this.#code), [...this.#lines]);
      if (!all) return;
    }
  }
}

/** Tokenizes a block's code: short code at once, longer code a piece per idle period, `progress`
 * called after each piece. Returns the operation that stops it. */
export function tokenizeInPieces(tokens: CodeTokens, code: string, progress: () => void): () => void {
  tokens.update(code);
  if (tokens.done) return () => {};
  if (code.length <= IMMEDIATE_TOKENIZE_LIMIT) {
    tokens.step(true);
    progress();
    return () => {};
  }
  let cancelled = false;
  const job = () => {
    if (cancelled) return;
    tokens.step();
    progress();
    if (!tokens.done) {
      queue.push(job);
      schedule();
    }
  };
  queue.push(job);
  schedule();
  return () => {
    cancelled = true;
  };
}
