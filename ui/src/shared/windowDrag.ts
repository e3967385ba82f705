// Moving a frameless window with the pointer. A primary-button press that is not part of a double
// click, on an element marked `data-drag-region` itself (its buttons and fields keep their own
// presses), hands the pointer to the window manager, which moves the window until the button is
// released. Toolbar titles start the same move from their own handler.
import { invokeRaw } from "./ipc";

export const WINDOW_DRAG_FAILED = "Could not move the window";

/** Whether a press may start moving the window: the primary button, the first press of a click. */
export function isDragPress(event: Pick<MouseEvent, "button" | "detail">): boolean {
  return event.button === 0 && event.detail <= 1;
}

/** Starts moving this page's window; a failure is logged, never thrown. */
export function startWindowDrag(): void {
  invokeRaw("plugin:window|start_dragging").catch((error: unknown) => console.error(WINDOW_DRAG_FAILED, error));
}

const installedOn = new WeakSet<Document>();

/** Lets every drag region of `target` move the window; once per document. */
export function installDragRegions(target: Document = document): void {
  if (installedOn.has(target)) return;
  installedOn.add(target);
  target.addEventListener("mousedown", (event) => {
    if (!isDragPress(event)) return;
    const element = event.target;
    if (!(element instanceof Element) || !element.hasAttribute("data-drag-region")) return;
    event.preventDefault();
    startWindowDrag();
  });
}
