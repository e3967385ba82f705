// How every window starts: the view from the query, the page guards, the drag regions and the
// font load at once; error reporting started without waiting for it; the window's opening
// recorded; then, in parallel, the view module, the translations and the theme. The workspace
// window presents itself as soon as its theme is applied and it follows "workspace-restored", with
// the boot placeholder standing in for the first screen while the view module still loads. Then
// the view renders inside the window-error boundary.
//
// The workspace's first frame waits for nothing else: its view module, error reporting and the
// record of its opening start once that frame has been drawn in the shown window (or after
// FIRST_FRAME_WAIT_MS, should presenting take longer), so that neither their loading nor their
// evaluation competes with it; only the settings read and the subscriptions come before it. The
// placeholder's spinner turns only when the view is still not there BOOT_SPINNER_DELAY_MS after
// that frame: the first frame has no animation to wait for, and a quick view replaces the
// placeholder without a flash of the spinner.
import { StrictMode, type ComponentType, type ErrorInfo } from "react";
import { createRoot, type Root } from "react-dom/client";

import { recordWindowOpened, trackEvent } from "../shared/analytics";
import { type ReportingClient, startDiagnostics } from "../shared/diagnostics";
import { loadTranslations } from "../shared/i18n";
import { listen, paintsBackdropFilters } from "../shared/ipc";
import { loadUiFont, presentWorkspaceWindow } from "../shared/presentWindow";
import { installDragRegions } from "../shared/windowDrag";
import { installPageGuards } from "./guards";
import { pageTheme, type PageTheme } from "../shared/theme";
import { failedView, loadView, viewFromQuery, type ViewLoader, type ViewName } from "./views";
import { WindowErrorBoundary } from "./WindowErrorBoundary";

export interface BootOptions {
  search: string;
  container: HTMLElement;
  theme?: PageTheme;
  loadView?: ViewLoader;
  installGuards?: () => void;
  startDiagnostics?: () => Promise<ReportingClient | null>;
  loadTranslations?: () => Promise<void>;
  recordWindowOpened?: (view: ViewName) => void;
  trackEvent?: typeof trackEvent;
  backdropFilters?: boolean;
}

export interface Booted {
  view: ViewName;
  root: Root;
}

/** Rendering errors kept until error reporting has settled. */
export const KEPT_RENDERING_ERRORS = 20;

/** Where the rendering root's error hooks go: to the reporting client once it runs; before that to
 * the console, the first 20 kept for the client; only to the console when reporting is off. */
export function renderingErrorHandler(diagnostics: Promise<ReportingClient | null>): (error: unknown, info?: ErrorInfo) => void {
  let settled = false;
  let client: ReportingClient | null = null;
  const kept: Array<[unknown, ErrorInfo | undefined]> = [];
  diagnostics.then(
    (running) => {
      settled = true;
      client = running;
      for (const [error, info] of kept.splice(0)) running?.renderingError(error, { componentStack: info?.componentStack ?? undefined });
    },
    (failure: unknown) => {
      settled = true;
      kept.length = 0;
      console.error("Could not initialize diagnostics", failure);
    },
  );
  return (error, info) => {
    if (client) {
      client.renderingError(error, { componentStack: info?.componentStack ?? undefined });
      return;
    }
    console.error("A rendering error", error);
    if (!settled && kept.length < KEPT_RENDERING_ERRORS) kept.push([error, info]);
  };
}

/** Where a restored workspace came from, for the sources analytics records. */
const RECORDED_RESTORE_SOURCES = new Set(["second_launch", "tray", "dock"]);

/** How long the workspace's view module waits for the first frame at most. */
export const FIRST_FRAME_WAIT_MS = 1000;

/** How long after the workspace's first frame the placeholder's spinner waits for the view. */
export const BOOT_SPINNER_DELAY_MS = 500;
/** The placeholder's class while its spinner turns. */
export const BOOT_WAITING_CLASS = "boot-placeholder--waiting";

/** Resolves when `promise` settles or `ms` have passed, whichever comes first. */
function settledOrAfter(promise: Promise<unknown>, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    promise.then(done, done);
  });
}

/** On the document element where the engine paints no backdrop filters: what would sit on a
 * blurred backdrop (menus, dialogs, toasts) is then opaque, so that nothing behind shows through. */
export const NO_BACKDROP_FILTER_CLASS = "no-backdrop-filter";

export async function bootWindow(options: BootOptions): Promise<Booted> {
  const view = viewFromQuery(options.search);
  if (!(options.backdropFilters ?? paintsBackdropFilters())) document.documentElement.classList.add(NO_BACKDROP_FILTER_CLASS);
  (options.installGuards ?? installPageGuards)();
  installDragRegions();
  void loadUiFont();

  const theme = options.theme ?? pageTheme;
  const themeReady = theme.setup().catch((error: unknown) => console.error("Could not follow theme changes", error));
  let firstFrame: Promise<void> = Promise.resolve();
  let spinner: ReturnType<typeof setTimeout> | undefined;
  if (view === "main") {
    const track = options.trackEvent ?? trackEvent;
    const restored = listen("workspace-restored", ({ payload }) => {
      if (RECORDED_RESTORE_SOURCES.has(payload)) track("window_restored", { source: payload });
    }).catch(() => undefined);
    let drawn!: () => void;
    const frame = new Promise<void>((resolve) => {
      drawn = resolve;
    });
    Promise.all([theme.applied(), restored])
      .then(() => presentWorkspaceWindow(track, drawn))
      .catch((error: unknown) => console.error("Could not present Kestro window", error))
      .finally(drawn);
    firstFrame = settledOrAfter(frame, FIRST_FRAME_WAIT_MS);
    // Set before the view module starts loading (its load also waits for the first frame), and
    // cleared when the view renders.
    void firstFrame.then(() => {
      spinner = setTimeout(
        () => options.container.querySelector(".boot-placeholder")?.classList.add(BOOT_WAITING_CLASS),
        BOOT_SPINNER_DELAY_MS,
      );
    });
  }

  const renderingError = renderingErrorHandler(firstFrame.then(() => (options.startDiagnostics ?? startDiagnostics)()));
  void firstFrame.then(() => (options.recordWindowOpened ?? recordWindowOpened)(view));

  const load = options.loadView ?? loadView;
  const translations = (options.loadTranslations ?? loadTranslations)().catch((error: unknown) =>
    console.error("Could not load translations", error),
  );
  const viewModule = firstFrame.then(() => load(view)).catch((failure: unknown): ComponentType => failedView(failure));
  const [View] = await Promise.all([viewModule, translations, themeReady]);

  clearTimeout(spinner);
  const root = createRoot(options.container, {
    onUncaughtError: renderingError,
    onCaughtError: renderingError,
    onRecoverableError: renderingError,
  });
  root.render(
    <StrictMode>
      <WindowErrorBoundary view={view}>
        <View />
      </WindowErrorBoundary>
    </StrictMode>,
  );
  return { view, root };
}
