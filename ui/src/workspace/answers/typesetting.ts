// Formulas are typeset in slices: every formula of the page waits in one queue, and each slice
// typesets formulas until its time budget is spent, then leaves the page to input and painting
// until the next one. An answer with hundreds of formulas therefore never holds the page for
// longer than one formula takes (the typesetter bounds that). Results are kept per render
// operation, the least recently used going first, so that a formula shown again (a re-rendered
// answer, a reopened session) appears at once.
//
// What typesetting produces is bounded per answer too: every answer has a budget of elements and
// bytes of typeset output, and a formula that does not fit stays its source text, as do all that
// come after it while the budget is spent, without being typeset. One formula of too many elements
// for one layout stays its source too, on its own. A few long formulas make
// thousands of elements each, and thousands of short ones make hundreds of thousands; either would
// hold the page for minutes when laid out.
import type { RenderFormula } from "./mathRenderer";

/** How long one slice may keep typesetting once it has typeset its first formula. */
export const SLICE_BUDGET_MS = 8;
/** How many typeset formulas are kept. */
export const KEPT_FORMULAS = 500;
/** How many elements of typeset output one answer may show: about eight of the longest formulas
 * typeset (one of 2,000 characters makes about 6,000), or a thousand short ones (about 45 each). */
export const ANSWER_TYPESET_ELEMENTS = 50_000;
/** How many characters of typeset output one answer may show (one long formula makes about 230 KB,
 * a short one about 1.6 KB). */
export const ANSWER_TYPESET_BYTES = 2 * 1024 * 1024;

/** How many elements of typeset output one formula may show: laying out one formula cannot be cut
 * into slices, and one of the longest (about 6,000 elements) holds the page for a few hundred
 * milliseconds. A formula over it stays its source text, and the rest of the answer's budget is
 * left to the others. A 10 by 10 matrix makes about 2,450. */
export const FORMULA_TYPESET_ELEMENTS = 2_500;

/** The elements of typeset output: its start tags. */
export function typesetElements(html: string): number {
  let count = 0;
  for (let at = html.indexOf("<"); at >= 0; at = html.indexOf("<", at + 1)) if (html.charCodeAt(at + 1) !== 47 /* "/" */) count++;
  return count;
}

export interface TypesetCost {
  elements: number;
  bytes: number;
}

/** The typeset output one answer may show. Once a formula does not fit, the budget is spent: no
 * later formula is typeset or shown typeset until every formula shown has given its part back (the
 * answer's text was replaced). */
export class TypesetBudget {
  #elements: number;
  #bytes: number;
  #held = 0;
  #spent = false;

  constructor(
    readonly elements = ANSWER_TYPESET_ELEMENTS,
    readonly bytes = ANSWER_TYPESET_BYTES,
  ) {
    this.#elements = elements;
    this.#bytes = bytes;
  }

  get spent(): boolean {
    return this.#spent;
  }

  /** Takes the output of one formula from the budget; null when it does not fit (show the source). */
  take(html: string): TypesetCost | null {
    if (this.#spent) return null;
    const cost = { elements: typesetElements(html), bytes: html.length };
    if (cost.elements > FORMULA_TYPESET_ELEMENTS) return null;
    if (cost.elements > this.#elements || cost.bytes > this.#bytes) {
      this.#spent = true;
      return null;
    }
    this.#elements -= cost.elements;
    this.#bytes -= cost.bytes;
    this.#held++;
    return cost;
  }

  /** Gives back what a formula no longer shown took. */
  giveBack(cost: TypesetCost): void {
    this.#elements += cost.elements;
    this.#bytes += cost.bytes;
    if (--this.#held === 0) this.#spent = false;
  }
}

export interface SliceClock {
  /** Runs `slice` later, after the page has handled its pending input. */
  later(slice: () => void): void;
  now(): number;
}

const pageClock: SliceClock = {
  later: (slice) => void setTimeout(slice, 0),
  now: () => performance.now(),
};

interface Job {
  render: RenderFormula;
  tex: string;
  display: boolean;
  done: (html: string | null) => void;
  cancelled: boolean;
  budget: TypesetBudget | null;
}

let clock = pageClock;
let queue: Job[] = [];
let scheduled = false;
let kept = new WeakMap<RenderFormula, Map<string, string | null>>();

const keyOf = (tex: string, display: boolean) => (display ? "D" : "I") + tex;

function keptFor(render: RenderFormula): Map<string, string | null> {
  let formulas = kept.get(render);
  if (!formulas) {
    formulas = new Map();
    kept.set(render, formulas);
  }
  return formulas;
}

/** The formula as typeset earlier by `render`: its HTML, null when it was not typeset, undefined
 * when it has not been typeset yet. */
export function typesetFormula(render: RenderFormula, tex: string, display: boolean): string | null | undefined {
  const formulas = keptFor(render);
  const key = keyOf(tex, display);
  if (!formulas.has(key)) return undefined;
  const html = formulas.get(key) ?? null;
  formulas.delete(key);
  formulas.set(key, html);
  return html;
}

function typeset(job: Job): string | null {
  const earlier = typesetFormula(job.render, job.tex, job.display);
  if (earlier !== undefined) return earlier;
  let html: string | null;
  try {
    html = job.render(job.tex, job.display);
  } catch (error) {
    console.error("Could not typeset a formula", error);
    html = null;
  }
  const formulas = keptFor(job.render);
  formulas.set(keyOf(job.tex, job.display), html);
  if (formulas.size > KEPT_FORMULAS) formulas.delete(formulas.keys().next().value as string);
  return html;
}

function runSlice(): void {
  scheduled = false;
  const started = clock.now();
  while (queue.length > 0) {
    const job = queue.shift()!;
    if (job.cancelled) continue;
    if (job.budget?.spent) {
      // The answer shows no more typeset output: not worth typesetting.
      job.done(null);
      continue;
    }
    job.done(typeset(job));
    if (clock.now() - started >= SLICE_BUDGET_MS) break;
  }
  schedule();
}

function schedule(): void {
  if (scheduled || !queue.some((job) => !job.cancelled)) {
    if (!scheduled) queue = [];
    return;
  }
  scheduled = true;
  clock.later(runSlice);
}

/** Typesets the formula in a later slice and hands the result (null: show its source) to `done`;
 * a formula whose answer's `budget` is spent by then is not typeset. Returns the operation that
 * withdraws the request. */
export function typesetLater(
  render: RenderFormula,
  tex: string,
  display: boolean,
  done: (html: string | null) => void,
  budget: TypesetBudget | null = null,
): () => void {
  const job: Job = { render, tex, display, done, cancelled: false, budget };
  queue.push(job);
  schedule();
  return () => {
    job.cancelled = true;
  };
}

/** Replaces the clock of the slices and forgets every kept formula and waiting request (tests). */
export function setSliceClock(replacement: SliceClock = pageClock): void {
  clock = replacement;
  queue = [];
  scheduled = false;
  kept = new WeakMap();
}
