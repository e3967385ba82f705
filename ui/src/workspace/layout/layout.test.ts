import { describe, expect, it } from "vitest";

import { overlayLayout, resizeSidebars, type SidebarState } from "./layout";

const WIDTHS = { sessions: 256, context: 304 };
const BOTH_OPEN: SidebarState = { sessionsOpen: true, contextOpen: true, sessionsAutoClosed: false, contextAutoClosed: false };

/** The sidebars after the window was resized through `widths` in turn. */
function resizeThrough(start: SidebarState, widths: number[]): { width: number; sessions: boolean; context: boolean }[] {
  let state = start;
  return widths.map((width) => {
    state = resizeSidebars(width, state, WIDTHS);
    return { width, sessions: state.sessionsOpen, context: state.contextOpen };
  });
}

describe("sidebars the view closes and reopens as the window is resized", () => {
  it("closes the context panel below 980, the sessions sidebar below 576, and reopens them from 616 and 1020", () => {
    expect(resizeThrough(BOTH_OPEN, [1168, 980, 979, 576, 575, 615, 616, 1019, 1020])).toEqual([
      { width: 1168, sessions: true, context: true },
      { width: 980, sessions: true, context: true },
      { width: 979, sessions: true, context: false },
      { width: 576, sessions: true, context: false },
      { width: 575, sessions: false, context: false },
      { width: 615, sessions: false, context: false },
      { width: 616, sessions: true, context: false },
      { width: 1019, sessions: true, context: false },
      { width: 1020, sessions: true, context: true },
    ]);
  });

  it("never reopens a sidebar the user closed", () => {
    const userClosed: SidebarState = { ...BOTH_OPEN, contextOpen: false, sessionsOpen: false };
    expect(resizeThrough(userClosed, [500, 2000]).at(-1)).toEqual({ width: 2000, sessions: false, context: false });
  });

  it("closes both at once in a window too narrow for either", () => {
    expect(resizeSidebars(560, BOTH_OPEN, WIDTHS)).toEqual({ sessionsOpen: false, contextOpen: false, sessionsAutoClosed: true, contextAutoClosed: true });
  });
});

describe("overlay layout", () => {
  const columns = { sessionsOpen: true, sessionsWidth: 256, contextOpen: true, contextWidth: 304 };
  it.each([
    [1168, columns, { sessionsOverlay: false, contextOverlay: false }],
    [979, columns, { sessionsOverlay: true, contextOverlay: true }],
    // A closed sessions sidebar leaves its room to the main area.
    [740, { ...columns, sessionsOpen: false }, { sessionsOverlay: true, contextOverlay: false }],
    [700, { ...columns, contextOpen: false }, { sessionsOverlay: false, contextOverlay: true }],
  ])("in a window %i wide", (width, given, expected) => {
    expect(overlayLayout(width, given)).toEqual(expected);
  });
});
