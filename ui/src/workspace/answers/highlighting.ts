// The page's side of syntax highlighting: the highlighter module is imported on the first code
// block, one highlighter per language is kept (concurrent loads share one promise), token lines are
// cached in a least-recently-used table, and long code is tokenized in idle time, one job per idle
// period, so that a long answer never blocks typing or scrolling.
import type { CodeHighlighter, HighlightToken } from "./syntaxHighlighting";

export type { CodeHighlighter, HighlightToken };

export const TOKEN_CACHE_SIZE = 200;
export const IMMEDIATE_TOKENIZE_LIMIT = 2000;
export const IDLE_TIMEOUT_MS = 250;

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
