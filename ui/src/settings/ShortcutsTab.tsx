// The Shortcuts tab: records, replaces and clears the six global shortcuts, and shows next to each
// row why the workspace could not register its shortcut. Registering is the workspace's work.
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { SettingsDocument, Shortcut } from "../clients/settingsDocument";
import { SettingsSection } from "../controls/SettingsSection";
import type { RegistrationFailure, ShortcutAction } from "../shared/events";
import { emit, listen } from "../shared/ipc";
import "./shortcuts.css";
import { acceleratorFromKeyEvent, formatAccelerator, sameAccelerator, shortcutModifierSymbols } from "./accelerators";

export type { RegistrationFailure, ShortcutAction };

/** The actions in the order of the rows. */
export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = [
  "toggleFocusMode",
  "toggleWindow",
  "pinKestro",
  "voiceAssistant",
  "autopilotScreenCapture",
  "autopilotCapture",
];

export const STATUS_READ_FAILED = "Could not read shortcut registration status";

/** The section with `action` set to `value`, every other action holding the same combination cleared. */
export function assignShortcut(shortcuts: SettingsDocument["shortcuts"], action: ShortcutAction, value: Shortcut): SettingsDocument["shortcuts"] {
  const next = { ...shortcuts };
  for (const other of Object.keys(next) as ShortcutAction[]) {
    if (sameAccelerator(next[other], value)) next[other] = null;
  }
  next[action] = value;
  return next;
}

export interface ShortcutsTabProps {
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
}

export function ShortcutsTab({ settings, updateSettings }: ShortcutsTabProps) {
  const { t, i18n } = useTranslation();
  const failures = useRegistrationStatus();
  const setShortcut = (action: ShortcutAction, value: Shortcut) =>
    updateSettings((current) => ({ ...current, shortcuts: assignShortcut(current.shortcuts, action, value) }));
  const modifiers = new Intl.ListFormat(i18n.language, { type: "disjunction" }).format(shortcutModifierSymbols());

  return (
    <>
      <SettingsSection title={t("settings.shortcuts.title")} description={t("settings.shortcuts.description")}>
        <div className="shortcut-rows">
          {SHORTCUT_ACTIONS.map((action) => {
            const value = settings.shortcuts[action];
            const label = t(`settings.shortcuts.actions.${action}`);
            const failure = failures.find((entry) => entry.action === action && entry.shortcut === value);
            return (
              <div className="shortcut-row" key={action}>
                <div className="shortcut-row-label">
                  <span>{label}</span>
                  {failure && (
                    <span role="alert" className="settings-row-error">
                      {t(failure.reason === "conflict" ? "settings.shortcuts.conflict" : "settings.shortcuts.unavailable")}
                    </span>
                  )}
                </div>
                <ShortcutRecorder label={label} value={value} onChange={(next) => setShortcut(action, next)} />
              </div>
            );
          })}
        </div>
      </SettingsSection>
      <p className="settings-pane-note">{t("settings.shortcuts.note", { modifiers })}</p>
    </>
  );
}

/** The workspace's latest report: asked for once the listener is in place, replaced by every report. */
function useRegistrationStatus(): RegistrationFailure[] {
  const [failures, setFailures] = useState<RegistrationFailure[]>([]);
  useEffect(() => {
    let ended = false;
    const unlisten = listen("shortcut-registration-status", (event) => {
      if (!ended) setFailures(Array.isArray(event.payload) ? event.payload : []);
    });
    unlisten
      .then(() => emit("shortcut-registration-status-requested", null))
      .catch((error: unknown) => {
        console.error(STATUS_READ_FAILED, error);
        if (!ended) setFailures([]);
      });
    return () => {
      ended = true;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, []);
  return failures;
}

export interface ShortcutRecorderProps {
  label: string;
  value: Shortcut;
  onChange: (value: Shortcut) => void;
}

/** A button that records the next usable key combination; Esc cancels, Backspace or Delete clears. */
export function ShortcutRecorder({ label, value, onChange }: ShortcutRecorderProps) {
  const { t } = useTranslation();
  const [recording, setRecording] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const latestChange = useRef(onChange);
  latestChange.current = onChange;

  useEffect(() => {
    if (!recording) return;
    const stop = () => setRecording(false);
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Tab" && !event.altKey && !event.ctrlKey && !event.metaKey) {
        stop();
        return;
      }
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") return stop();
      if (event.key === "Backspace" || event.key === "Delete") {
        latestChange.current(null);
        return stop();
      }
      const accelerator = acceleratorFromKeyEvent(event);
      if (accelerator) {
        latestChange.current(accelerator);
        stop();
      }
    };
    const onPointerDown = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) stop();
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("blur", stop);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("blur", stop);
    };
  }, [recording]);

  const text = recording ? t("settings.shortcuts.recording") : formatAccelerator(value, t("settings.shortcuts.record"), t("settings.shortcuts.space"));
  return (
    <div className="shortcut-recorder" ref={root}>
      <button
        type="button"
        className={recording ? "shortcut-recorder-button is-recording" : "shortcut-recorder-button"}
        aria-label={t(recording ? "settings.shortcuts.recordingFor" : "settings.shortcuts.setFor", { label })}
        onClick={() => setRecording(true)}
        onBlur={() => setRecording(false)}
      >
        {text}
      </button>
      <button
        type="button"
        className="shortcut-recorder-clear"
        aria-label={t("settings.shortcuts.clearFor", { label })}
        disabled={!value}
        onClick={() => onChange(null)}
      >
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
