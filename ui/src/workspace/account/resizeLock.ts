// While a full-window account or onboarding screen shows, the window can be neither resized nor
// maximized. The first holder reads the window's values, the last one restores them; the window
// calls run one after another.
import { useEffect } from "react";

import { invokeRaw } from "../../shared/ipc";

export const RESIZE_LOCK_FAILED = "Could not update sign-in window resizing";

export interface WindowResizing {
  isResizable(): Promise<boolean>;
  isMaximizable(): Promise<boolean>;
  setResizable(value: boolean): Promise<unknown>;
  setMaximizable(value: boolean): Promise<unknown>;
}

const programWindow: WindowResizing = {
  isResizable: () => invokeRaw<boolean>("plugin:window|is_resizable"),
  isMaximizable: () => invokeRaw<boolean>("plugin:window|is_maximizable"),
  setResizable: (value) => invokeRaw("plugin:window|set_resizable", { value }),
  setMaximizable: (value) => invokeRaw("plugin:window|set_maximizable", { value }),
};

export class ResizeLock {
  #holders = 0;
  #saved: { resizable: boolean; maximizable: boolean } | null = null;
  #queue: Promise<void> = Promise.resolve();

  constructor(private readonly window: WindowResizing = programWindow) {}

  /** Takes the lock; gives the function that releases it. */
  hold(): () => void {
    if (this.#holders++ === 0) this.#then(() => this.#lock());
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--this.#holders === 0) this.#then(() => this.#unlock());
    };
  }

  /** Settles when every change asked for so far is done. */
  settled(): Promise<void> {
    return this.#queue;
  }

  #then(step: () => Promise<void>): void {
    this.#queue = this.#queue.then(step).catch((error) => console.error(RESIZE_LOCK_FAILED, error));
  }

  async #lock(): Promise<void> {
    if (this.#holders === 0) return;
    if (!this.#saved) this.#saved = { resizable: await this.window.isResizable(), maximizable: await this.window.isMaximizable() };
    await this.window.setResizable(false);
    await this.window.setMaximizable(false);
  }

  async #unlock(): Promise<void> {
    const saved = this.#saved;
    if (this.#holders > 0 || !saved) return;
    this.#saved = null;
    await this.window.setResizable(saved.resizable);
    await this.window.setMaximizable(saved.maximizable);
  }
}

export const windowResizeLock = new ResizeLock();

/** Holds the window's resizing lock while the calling screen is shown. */
export function useWindowResizeLock(enabled = true, lock: ResizeLock = windowResizeLock): void {
  useEffect(() => (enabled ? lock.hold() : undefined), [enabled, lock]);
}
