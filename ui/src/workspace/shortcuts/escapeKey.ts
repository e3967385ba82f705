// Escape in the workspace window: cancels a running capture, else stops Listen, unless something
// nearer to the user takes the key first (a dialog or menu, a text composition, the sessions
// sidebar's selection).
import { useEffect, useRef } from "react";

import { modeToast } from "../../controls/modeToast";

export interface EscapeTargets {
  /** A capture runs or its answer is being analysed. */
  captureRunning: boolean;
  listenEngaged: boolean;
  /** The sessions sidebar has more than one session selected. */
  hasMultiSelection?: () => boolean;
  cancelCapture?: () => void;
  stopListen?: () => void;
}

const OPEN_LAYERS = '[role="dialog"], [role="alertdialog"], [role="menu"], dialog[open]';

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

/** Whether the workspace acts on this key press at all. */
export function workspaceTakesEscape(event: KeyboardEvent, hasMultiSelection: boolean): boolean {
  if (event.key !== "Escape" || event.defaultPrevented || !document.hasFocus()) return false;
  if (event.isComposing || event.keyCode === 229) return false;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(OPEN_LAYERS) || document.querySelector(OPEN_LAYERS)) return false;
  // The sidebar clears its selection on this key itself, except while a field has the key.
  return !(hasMultiSelection && !isEditable(event.target));
}

export function useWorkspaceEscape(targets: EscapeTargets): void {
  const latest = useRef(targets);
  latest.current = targets;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const now = latest.current;
      if (!workspaceTakesEscape(event, now.hasMultiSelection?.() ?? false)) return;
      let acted = false;
      if (now.captureRunning && now.cancelCapture) {
        now.cancelCapture();
        acted = true;
      } else if (now.listenEngaged && now.stopListen) {
        modeToast.hide("listen");
        now.stopListen();
        acted = true;
      }
      if (acted) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
