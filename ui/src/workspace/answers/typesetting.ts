// Formulas are typeset in slices: every formula of the page waits in one queue, and each slice
// typesets formulas until its time budget is spent, then leaves the page to input and painting
// until the next one. An answer with hundreds of formulas therefore never holds the page for
// longer than one formula takes (the typesetter bounds that). Results are kept per render
// operation, the least recently used going first, so that a formula shown again (a re-rendered
// answer, a reopened session) appears at once.
import type { RenderFormula } from "./mathRenderer";

/** How long one slice may keep typesetting once it has typeset its first formula. */
export const SLICE_BUDGET_MS = 8;
/** How many typeset formulas are kept. */
export const KEPT_FORMULAS = 500;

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

/** Typesets the formula in a later slice and hands the result (null: show its source) to `done`.
 * Returns the operation that withdraws the request. */
export function typesetLater(render: RenderFormula, tex: string, display: boolean, done: (html: string | null) => void): () => void {
  const job: Job = { render, tex, display, done, cancelled: false };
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
