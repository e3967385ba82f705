// How the note view follows answers as they stream in: from the moment a pending capture or a
// Listen status shows it follows new content, anchoring the newest answer near the top, until the
// note changes, a regeneration starts or the user scrolls. The rules live here without the DOM.
import { isPlaceholderNoteId } from "./noteFormat";

export const ANCHOR_MARGIN_PX = 20;
export const FOLLOW_FRACTION = 0.2;
export const SCROLL_BUTTON_THRESHOLD_PX = 48;

export interface FollowState {
  following: boolean;
  /** The user pressed "Scroll to bottom": follow to the very bottom, not the answer's top. */
  toBottom: boolean;
  userScrolled: boolean;
}

export const idleFollow: FollowState = { following: false, toBottom: false, userScrolled: false };

export type FollowEvent =
  | { type: "flowShown" }
  | { type: "answerStarted" }
  | { type: "regenerationStarted" }
  | { type: "noteSwitched"; from: string; to: string }
  | { type: "userScrolled" }
  | { type: "scrollToBottom" };

export function nextFollow(state: FollowState, event: FollowEvent): FollowState {
  switch (event.type) {
    case "flowShown":
      return state.following || state.userScrolled ? state : { following: true, toBottom: false, userScrolled: false };
    case "answerStarted":
      return { ...state, userScrolled: false };
    case "regenerationStarted":
      return { following: false, toBottom: false, userScrolled: false };
    case "noteSwitched":
      // A placeholder replaced by the session it became is the same flow.
      if (event.from === event.to || (state.following && isPlaceholderNoteId(event.from))) return state;
      return idleFollow;
    case "userScrolled":
      return { following: false, toBottom: false, userScrolled: true };
    case "scrollToBottom":
      return { ...state, toBottom: true };
  }
}

/** Where the view follows to: the content's bottom, or the newest answer's top (less the margin)
 * when that is higher, unless the user asked for the bottom. */
export function followTarget(bottomScrollTop: number, anchorTop: number | null, toBottom: boolean): number {
  if (toBottom || anchorTop === null) return bottomScrollTop;
  return Math.min(bottomScrollTop, Math.max(0, anchorTop - ANCHOR_MARGIN_PX));
}

/** One animation frame's scroll position towards the target: a fifth of the way, at least 1 px. */
export function followStep(current: number, target: number, reducedMotion: boolean): number {
  const remaining = target - current;
  if (reducedMotion || Math.abs(remaining) <= 1) return target;
  const step = remaining * FOLLOW_FRACTION;
  return current + (Math.abs(step) < 1 ? Math.sign(remaining) : step);
}

/** The spacer's height that lets the anchor reach the top of the viewport. */
export function spacerHeight(anchorOffset: number, viewportHeight: number, spacerOffset: number, bottomPadding: number): number {
  return Math.max(0, Math.ceil(anchorOffset - ANCHOR_MARGIN_PX + viewportHeight - (spacerOffset + bottomPadding)));
}

const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "PageUp", "PageDown", "Home", "End", " "]);

/** Whether a key press scrolls the view itself (not a field or a code block). */
export function isUserScrollKey(key: string, target: Element | null): boolean {
  if (!SCROLL_KEYS.has(key)) return false;
  return !target?.closest("input, textarea, select, [contenteditable], pre, code");
}

export function showsScrollToBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - (scrollTop + clientHeight) > SCROLL_BUTTON_THRESHOLD_PX;
}
