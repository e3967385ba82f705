// The footer's level meter without drawing: how a reported audio level becomes a bar, and the
// scrolling row of bars the canvas paints. A level is read on a decibel scale from -54 dB (empty) to
// full scale; every 50 ms the loudest level since the last bar becomes the next bar, and a bar
// falls to at least a third of the one before it, so speech shows as a decaying trace.

export const BAR_INTERVAL_MS = 50;
export const BAR_WIDTH_PX = 2;
export const BAR_PITCH_PX = 4;
const FLOOR_DB = 54;
const DECAY = 0.35;
const SILENT_BELOW = 0.02;
const LAG_RESTART_MS = 1000;

/** A level (1 = full scale) as a bar value from 0 to 1. */
export function levelToValue(level: number): number {
  if (!(level > 0)) return 0;
  const value = (20 * Math.log10(Math.min(level, 1)) + FLOOR_DB) / FLOOR_DB;
  return Math.min(1, Math.max(0, value));
}

/** The height in pixels of a bar of `value` on a canvas `height` pixels high: even, at least 2. */
export function barHeight(value: number, height: number): number {
  return Math.max(2, Math.round((2 + value * (height - 2)) / 2) * 2);
}

/** How many bars the canvas holds: as many as fit its width, plus two scrolling in. */
export function barCount(width: number): number {
  return Math.max(0, Math.floor(width / BAR_PITCH_PX)) + 2;
}

/** The row of bars, newest last, advanced by the clock of the animation frames. */
export class LevelTimeline {
  bars: number[];
  #peak = 0;
  #lastBarAt: number | null = null;

  constructor(count: number) {
    this.bars = new Array<number>(count).fill(0);
  }

  resize(count: number): void {
    if (count === this.bars.length) return;
    this.bars = count > this.bars.length ? [...new Array<number>(count - this.bars.length).fill(0), ...this.bars] : this.bars.slice(this.bars.length - count);
  }

  /** A reported level; the loudest one until the next bar counts. */
  note(level: number): void {
    this.#peak = Math.max(this.#peak, levelToValue(level));
  }

  /** Pushes the bars due by `now`; after a lag of more than a second the timeline starts again
   * from `now` with one bar. */
  advance(now: number): void {
    if (this.#lastBarAt === null || now - this.#lastBarAt > LAG_RESTART_MS) {
      this.#lastBarAt = now;
      this.#push();
      return;
    }
    while (now - this.#lastBarAt >= BAR_INTERVAL_MS) {
      this.#lastBarAt += BAR_INTERVAL_MS;
      this.#push();
    }
  }

  #push(): void {
    const previous = this.bars.length ? this.bars[this.bars.length - 1] : 0;
    let value = Math.max(this.#peak, previous * DECAY);
    if (value < SILENT_BELOW) value = 0;
    this.#peak = 0;
    this.bars = [...this.bars.slice(1), value];
  }

  /** How far, in pixels, the row has scrolled towards the next bar (0 with reduced motion). */
  scrollOffset(now: number, reducedMotion: boolean): number {
    if (reducedMotion || this.#lastBarAt === null) return 0;
    return (Math.min(BAR_INTERVAL_MS, Math.max(0, now - this.#lastBarAt)) / BAR_INTERVAL_MS) * BAR_PITCH_PX;
  }

  /** Nothing to draw and nothing pending: the animation may stop. */
  get silent(): boolean {
    return this.#peak === 0 && this.bars.every((bar) => bar === 0);
  }

  /** The animation stopped: the next frame starts a new timeline. */
  pause(): void {
    this.#lastBarAt = null;
  }
}

/** The remaining time until `deadline` as minutes and seconds, each at least two digits, rounded up
 * to whole seconds. */
export function formatRemaining(deadline: number, now: number): string {
  const seconds = Math.ceil(Math.max(0, deadline - now) / 1000);
  const pad = (value: number) => String(value).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}
