// Every event the front end sends or receives, once, with its payload type: the program's events,
// and the events between windows. Subscriptions and
// emits go through `listen` and `emit` with a name from this list.
//
// Payloads typed `unknown` have no listener in the front end yet: the view that first listens
// writes the type here.
import type { ByokSettingsSummary, JsonRecord, SettingsSnapshot } from "./commands";

/** Payload of "settings-preview-changed": a window's unsaved settings, for the other windows. */
export interface SettingsPreview {
  settings: SettingsSnapshot;
  patch: JsonRecord;
  sourceId: string;
}

/** The global shortcuts' actions, one per shortcut setting. */
export type ShortcutAction = "toggleFocusMode" | "toggleWindow" | "pinKestro" | "autopilotCapture" | "autopilotScreenCapture" | "voiceAssistant";

/** One shortcut the workspace could not register; "shortcut-registration-status" carries a list. */
export interface RegistrationFailure {
  action: ShortcutAction;
  shortcut: string;
  reason: "conflict" | "unavailable";
}

export type UpdateStatusName = "hidden" | "checking" | "disabled" | "upToDate" | "available" | "downloading" | "ready" | "error";

/** Payload of "app-update-status-changed". */
export interface UpdateStatus {
  status: UpdateStatusName;
  version: string | null;
  progress: number | null;
}

/** Where a restored workspace came from; the values "second_launch", "tray" and "dock" are the ones
 * analytics records. */
export type RestoreSource = string;

export interface Events {
  "settings-changed": SettingsSnapshot;
  "settings-reset": SettingsSnapshot;
  "settings-preview-changed": SettingsPreview;
  "workspace-restored": RestoreSource;
  "telemetry-heartbeat-probe": unknown;
  "shortcut-registration-status": RegistrationFailure[];
  "shortcut-registration-status-requested": null;
  "account-changed": unknown;
  "account-profile-changed": unknown;
  "account-error": unknown;
  "billing-returned": unknown;
  "billing-updated": unknown;
  "sessions-changed": unknown;
  "sessions-mutated": unknown;
  "sessions-selected": unknown;
  "voice-status-changed": unknown;
  "voice-answer": unknown;
  "voice-answer-progress": unknown;
  "voice-audio-level": unknown;
  "byok-settings-changed": ByokSettingsSummary;
  "onboarding-changed": unknown;
  "pro-requested": unknown;
  "workspace-focus-toggle": unknown;
  "workspace-stealth-disable-request": unknown;
  "settings-account-requested": unknown;
  "app-update-action-requested": unknown;
  "app-update-status-requested": unknown;
  "app-update-check-requested": unknown;
  "app-update-status-changed": UpdateStatus;
}

export type EventName = keyof Events;
