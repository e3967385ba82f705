import { AudioLines, CircleExclamationPoint, Eye, Pin, PinOff, RefreshCw, WifiOff, type LucideIcon } from "lucide-react";
import { useSyncExternalStore, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";

import { modeToast, type ModeToastController, type Toast, type ToastKind } from "./modeToast";
import "./toast.css";

const ICONS: Partial<Record<ToastKind, LucideIcon>> = {
  unstealth: Eye,
  listen: AudioLines,
  listenWarning: AudioLines,
  pin: Pin,
  unpin: PinOff,
  session: CircleExclamationPoint,
  credits: CircleExclamationPoint,
  pass: CircleExclamationPoint,
  shortcuts: CircleExclamationPoint,
  update: RefreshCw,
  offline: WifiOff,
};

function ToastIcon({ kind }: { kind: ToastKind }) {
  const Icon = ICONS[kind];
  // Any other kind is a Stealth notice: the filled eye of the Stealth indicator.
  if (!Icon) return <Eye size={14} fill="currentColor" aria-hidden="true" />;
  return <Icon size={14} aria-hidden="true" />;
}

export interface ModeToastHostProps {
  /** Whether screen captures show this window as a blank window while Stealth is on. */
  captureShowsBlankWindow?: boolean;
  /** The controller to show; the page's own unless given. */
  controller?: ModeToastController;
  /** The distance of the toast from the top of the window, for a window with bars of its own. */
  top?: number;
}

/** Shows the page's current toast in the page body; each view places one. */
export function ModeToastHost({ captureShowsBlankWindow = false, controller = modeToast, top }: ModeToastHostProps) {
  const toast = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const { t } = useTranslation();
  if (!toast) return null;
  return createPortal(<ToastBox toast={toast} controller={controller} text={toastText(toast, captureShowsBlankWindow, t)} top={top} />, document.body);
}

function toastText(toast: Toast, captureShowsBlankWindow: boolean, t: (key: string) => string): string {
  if (toast.content.type === "message") return toast.content.message;
  switch (toast.kind) {
    case "unstealth":
      return t("prompter.chrome.stealthModeOffNotice");
    case "listen":
      return t("prompter.chrome.listenModeNotice");
    case "pin":
      return t("prompter.chrome.pinNotice");
    case "unpin":
      return t("prompter.chrome.unpinNotice");
    default:
      return t(captureShowsBlankWindow ? "prompter.chrome.stealthModeBlankWindowNotice" : "prompter.chrome.stealthModeNotice");
  }
}

function ToastBox({ toast, controller, text, top }: { toast: Toast; controller: ModeToastController; text: string; top?: number }) {
  const error = toast.tone === "error";
  const classes = ["mode-toast"];
  if (error) classes.push("mode-toast--error");
  if (toast.exiting) classes.push("mode-toast--exiting");
  return (
    // The layer lies in the page body, outside the view: the view's offset is given to it here.
    <div className="mode-toast-layer" style={top === undefined ? undefined : ({ "--mode-toast-top": `${top}px` } as CSSProperties)}>
      <div
        key={toast.id}
        className={classes.join(" ")}
        role={error ? "alert" : "status"}
        aria-live={error ? "assertive" : "polite"}
        onPointerEnter={() => controller.pause(toast.id)}
        onPointerLeave={() => controller.resume(toast.id)}
        onClick={() => {
          if (!toast.persistent) controller.hide(toast.kind);
        }}
      >
        <span className="mode-toast-icon">
          <ToastIcon kind={toast.kind} />
        </span>
        <span className="mode-toast-message">{text}</span>
        {toast.action && (
          <button
            type="button"
            className="mode-toast-action"
            onClick={(event) => {
              event.stopPropagation();
              toast.action?.onClick();
            }}
          >
            {toast.action.label}
          </button>
        )}
      </div>
    </div>
  );
}
