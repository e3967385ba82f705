import { describe, expect, it } from "vitest";
import { barCount, barHeight, formatRemaining, levelToValue, LevelTimeline } from "./levelMeter";

describe("level meter", () => {
  it.each([
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [0.001, 0], // -60 dB: below the floor
    [0.002, 0], // about -54 dB
    [0.0316227766, 24 / 54], // -30 dB
    [1, 1],
    [4, 1], // louder than full scale counts as full scale
  ])("reads level %s as %s", (level, value) => {
    expect(levelToValue(level)).toBeCloseTo(value, 3);
  });

  it("draws the minimum bar for -60 dB and the full height for full scale", () => {
    expect(barHeight(levelToValue(0.001), 24)).toBe(2);
    expect(barHeight(levelToValue(1), 24)).toBe(24);
    expect(barHeight(0.5, 24)).toBe(14); // 2 + 11 = 13, nearest even
  });

  it("fits the canvas width plus two bars", () => {
    expect(barCount(40)).toBe(12);
    expect(barCount(0)).toBe(2);
  });

  it("pushes the loudest level of each 50 ms, decays by 0.35 and zeroes what falls below 0.02", () => {
    const timeline = new LevelTimeline(4);
    timeline.advance(0);
    timeline.note(0.0316227766);
    timeline.note(1);
    timeline.advance(50);
    expect(timeline.bars.slice(-2)).toEqual([0, 1]);
    timeline.advance(100);
    expect(timeline.bars.at(-1)).toBeCloseTo(0.35);
    timeline.advance(200); // two bars due
    expect(timeline.bars.slice(-2).map((bar) => Number(bar.toFixed(4)))).toEqual([0.1225, 0.0429]);
    timeline.advance(250);
    expect(timeline.bars.at(-1)).toBe(0); // 0.015 < 0.02
    timeline.advance(300);
    expect(timeline.silent).toBe(false); // older bars still show
    timeline.advance(400);
    expect(timeline.silent).toBe(true);
  });

  it("starts again after a lag of more than a second instead of catching up", () => {
    const timeline = new LevelTimeline(40);
    timeline.advance(0);
    timeline.note(1);
    timeline.advance(5_000);
    expect(timeline.bars.filter((bar) => bar > 0)).toEqual([1]);
    expect(timeline.scrollOffset(5_025, false)).toBe(2);
    expect(timeline.scrollOffset(5_025, true)).toBe(0);
  });

  it.each([
    [90_000, 0, "01:30"],
    [1, 0, "00:01"],
    [59_001, 0, "01:00"],
    [0, 5_000, "00:00"],
    [6_000_000, 0, "100:00"],
  ])("shows %s ms before the deadline from %s as %s", (deadline, now, text) => {
    expect(formatRemaining(deadline, now)).toBe(text);
  });
});
