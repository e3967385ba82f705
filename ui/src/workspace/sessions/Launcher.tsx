// The launcher of an empty new session: Listen (with its demo), a whole-screen capture and a
// selection capture, each with its shortcut's key caps.
import { Crop, Ear, Monitor } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { acceleratorKeys } from "../../settings/accelerators";
import { useWorkspaceState } from "../workspaceState";
import "./sessions.css";

export const ATTENTION_MS = 320;

/** The key caps of an accelerator as this desktop names and orders its keys. */
export function defaultShortcutKeys(accelerator: string | null): string[] {
  return acceleratorKeys(accelerator);
}

export interface LauncherProps {
  shortcuts: { voiceAssistant: string | null; autopilotScreenCapture: string | null; autopilotCapture: string | null };
  disabled: boolean;
  onListen: () => void;
  onDemo: () => void;
  onScreenCapture: () => void;
  onSelectCapture: () => void;
  /** Increases each time "New session" is pressed while the launcher shows. */
  attention: number;
  /** Whether the page asks for reduced motion; the workspace's state knows by default. */
  reducedMotion?: boolean;
  shortcutKeys?: (accelerator: string | null) => string[];
}

export function Launcher(props: LauncherProps) {
  const { t } = useTranslation();
  const actions = useRef<HTMLDivElement>(null);
  const keysOf = props.shortcutKeys ?? defaultShortcutKeys;
  const pageReducedMotion = useWorkspaceState((facts) => facts.reducedMotion);
  const reducedMotion = props.reducedMotion ?? pageReducedMotion;

  useEffect(() => {
    if (props.attention === 0 || reducedMotion) return;
    actions.current?.animate?.([{ opacity: 1 }, { opacity: 0.4 }, { opacity: 1 }], { duration: ATTENTION_MS, easing: "ease-in-out" });
  }, [props.attention, reducedMotion]);

  const action = (icon: ReactNode, title: string, text: string, accelerator: string | null, onClick: () => void, aside?: ReactNode) => {
    const keys = keysOf(accelerator);
    return (
      <div className="workspace-launcher-row">
        <button type="button" className="workspace-launcher-action" disabled={props.disabled} onClick={onClick}>
          {icon}
          <span className="workspace-launcher-action-title">{title}</span>
          <span className="workspace-launcher-action-text">{text}</span>
          {keys.length ? (
            <span className="workspace-launcher-keys" aria-label={keys.join("+")}>
              {keys.map((key, k) => (
                <kbd key={k} aria-hidden="true">
                  {key}
                </kbd>
              ))}
            </span>
          ) : null}
        </button>
        {aside}
      </div>
    );
  };

  return (
    <section className="workspace-launcher">
      <p className="workspace-launcher-intro">{t("sessions.launcher.intro")}</p>
      <div className="workspace-launcher-actions" ref={actions}>
        {action(
          <Ear size={18} aria-hidden="true" />,
          t("sessions.launcher.listen"),
          t("sessions.launcher.listenText"),
          props.shortcuts.voiceAssistant,
          props.onListen,
          <button type="button" className="workspace-launcher-demo" aria-label={t("sessions.launcher.demoTooltip")} title={t("sessions.launcher.demoTooltip")} disabled={props.disabled} onClick={props.onDemo}>
            {t("sessions.launcher.demo")}
          </button>,
        )}
        {action(<Monitor size={18} aria-hidden="true" />, t("sessions.launcher.screen"), t("sessions.launcher.screenText"), props.shortcuts.autopilotScreenCapture, props.onScreenCapture)}
        {action(<Crop size={18} aria-hidden="true" />, t("sessions.launcher.select"), t("sessions.launcher.selectText"), props.shortcuts.autopilotCapture, props.onSelectCapture)}
      </div>
    </section>
  );
}
