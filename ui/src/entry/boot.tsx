// How every window starts: the view from the query, the page guards and the font load at once;
// then, in parallel, the view module and the theme. The workspace window presents itself as soon
// as its theme is applied, with the boot placeholder standing in for the first screen while the
// view module still loads. Then the view renders inside the window-error boundary.
import { StrictMode, type ComponentType } from "react";
import { createRoot, type Root } from "react-dom/client";

import { loadUiFont, presentWorkspaceWindow } from "../shared/presentWindow";
import { installPageGuards } from "./guards";
import { pageTheme, type PageTheme } from "./theme";
import { failedView, loadView, viewFromQuery, type ViewLoader, type ViewName } from "./views";
import { WindowErrorBoundary } from "./WindowErrorBoundary";

export interface BootOptions {
  search: string;
  container: HTMLElement;
  theme?: PageTheme;
  loadView?: ViewLoader;
  installGuards?: () => void;
}

export interface Booted {
  view: ViewName;
  root: Root;
}

function logRenderError(error: unknown): void {
  console.error("A rendering error", error);
}

export async function bootWindow(options: BootOptions): Promise<Booted> {
  const view = viewFromQuery(options.search);
  (options.installGuards ?? installPageGuards)();
  void loadUiFont();

  const theme = options.theme ?? pageTheme;
  const themeReady = theme.setup().catch((error: unknown) => console.error("Could not follow theme changes", error));
  if (view === "main") {
    theme
      .applied()
      .then(() => presentWorkspaceWindow())
      .catch((error: unknown) => console.error("Could not present Kestro window", error));
  }

  const load = options.loadView ?? loadView;
  const [View] = await Promise.all([load(view).catch((failure: unknown): ComponentType => failedView(failure)), themeReady]);

  const root = createRoot(options.container, {
    onUncaughtError: logRenderError,
    onCaughtError: logRenderError,
    onRecoverableError: logRenderError,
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
