// The window's theme: the override (while set) wins over the setting `application.theme`, which
// is "system", "light" or "dark" (anything else counts as "system"); "system" follows the system's
// colour-scheme preference. Applying it toggles the class `dark` on the document element and sets
// its `data-theme` attribute and `color-scheme` style.
import { useSyncExternalStore } from "react";

import type { SettingsSnapshot, ThemeSetting } from "./commands";
import { listen, readSettingsState } from "./ipc";

export type ResolvedTheme = "light" | "dark";

export function themeSetting(snapshot: { application?: { theme?: unknown } | null } | null | undefined): ThemeSetting {
  const value = snapshot?.application?.theme;
  return value === "light" || value === "dark" ? value : "system";
}

export function resolveTheme(override: ResolvedTheme | null, setting: ThemeSetting, systemDark: boolean): ResolvedTheme {
  if (override) return override;
  return setting === "dark" || (setting === "system" && systemDark) ? "dark" : "light";
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export class PageTheme {
  #root: HTMLElement;
  #media: MediaQueryList | null;
  #setting: ThemeSetting = "system";
  #override: ResolvedTheme | null = null;
  #setup: Promise<void> | null = null;
  #applied: Promise<void>;
  #markApplied!: () => void;

  constructor(root: HTMLElement = document.documentElement, media: MediaQueryList | null = systemMedia()) {
    this.#root = root;
    this.#media = media;
    this.#applied = new Promise((resolve) => {
      this.#markApplied = resolve;
    });
  }

  get resolved(): ResolvedTheme {
    return resolveTheme(this.#override, this.#setting, this.#media?.matches ?? false);
  }

  /** Reads the setting, applies it and follows the system and the three settings events. Once per
   * page: later calls get the same promise, which resolves when the subscriptions are registered. */
  setup(): Promise<void> {
    this.#setup ??= this.#start();
    return this.#setup;
  }

  /** Resolves once the theme has been applied for the first time. */
  applied(): Promise<void> {
    return this.#applied;
  }

  /** Stores the override (null clears it) and applies at once. */
  setOverride(theme: ResolvedTheme | null): void {
    this.#override = theme;
    this.apply();
  }

  apply(): void {
    const theme = this.resolved;
    this.#root.classList.toggle("dark", theme === "dark");
    this.#root.dataset.theme = theme;
    this.#root.style.colorScheme = theme;
    this.#markApplied();
  }

  async #start(): Promise<void> {
    try {
      this.#setting = themeSetting(await readSettingsState());
    } catch {
      this.#setting = "system";
    }
    this.apply();
    this.#media?.addEventListener("change", () => {
      if (this.#setting === "system") this.apply();
    });
    const take = (snapshot: Pick<SettingsSnapshot, "application">) => {
      this.#setting = themeSetting(snapshot);
      this.apply();
    };
    await Promise.all([
      listen("settings-changed", (event) => take(event.payload)),
      listen("settings-reset", (event) => take(event.payload)),
      listen("settings-preview-changed", (event) => take(event.payload.settings)),
    ]);
  }
}

function systemMedia(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

/** The theme of this page. */
export const pageTheme = new PageTheme();

/** Sets the override of this page's theme ("dark" while Focus Mode runs dark), or clears it. */
export function setThemeOverride(theme: ResolvedTheme | null): void {
  pageTheme.setOverride(theme);
}

// What the page shows is the `dark` class on the document element, whoever set it.
function subscribeToPageClass(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  return () => observer.disconnect();
}
const pageIsDark = () => document.documentElement.classList.contains("dark");

/** Whether the page is dark now; a component using it renders again when the theme changes. */
export function usePageDark(): boolean {
  return useSyncExternalStore(subscribeToPageClass, pageIsDark);
}
