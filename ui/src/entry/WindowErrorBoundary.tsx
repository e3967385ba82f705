// Once anything below it throws while rendering, the window shows the recovery screen for good. In
// the workspace window the screen still presents the window, so that a failing workspace becomes
// visible; the Settings and About windows are not presented by it.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../controls/AppButton";
import { trackEvent } from "../shared/analytics";
import { usePresentWindow } from "../shared/presentWindow";
import type { ViewName } from "./views";

interface Props {
  view: ViewName;
  children: ReactNode;
  /** Reloads the page; the page's own reload by default. */
  reload?: () => void;
}

export class WindowErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`The ${this.props.view} window failed to render`, error, info.componentStack);
    trackEvent("window_failed", { window: this.props.view });
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <RecoveryScreen view={this.props.view} reload={this.props.reload ?? (() => location.reload())} />;
  }
}

function RecoveryScreen({ view, reload }: { view: ViewName; reload: () => void }) {
  const { t } = useTranslation();
  return (
    <main className="app-recovery-screen" role="alert">
      {view === "main" ? <PresentWorkspace /> : null}
      <p>{t("common.windowError")}</p>
      <AppButton onClick={reload}>{t("common.reloadWindow")}</AppButton>
    </main>
  );
}

function PresentWorkspace(): null {
  usePresentWindow(true, "workspace");
  return null;
}
