// Every event the front end sends or receives, once, with its payload type: the program's events,
// and the events between windows. Subscriptions and emits go through `listen` and `emit` with a
// name from this list. An event that carries nothing has the payload null.
import type {
  AccountUser,
  AnswerProgress,
  ByokSettingsSummary,
  OnboardingProgress,
  PickedFile,
  SessionsDocument,
  SessionsMutation,
  SettingsDocument,
  SettingsPatch,
  SettingsSnapshot,
  ShortcutAction,
  VoiceAnswer,
  VoiceStatus,
} from "./commands";

export type { ShortcutAction };

/** Payload of "settings-preview-changed": a window's unsaved settings, for the other windows. */
export interface SettingsPreview {
  settings: SettingsDocument;
  patch: SettingsPatch;
  sourceId: string;
}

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

/** Payload of "voice-audio-level": the running session's level, 1 for full scale. */
export interface AudioLevel {
  sessionId: string;
  level: number;
}

/** Payload of "context-files-dropped": files another program dropped onto the window, each read
 * once by its id with `context_file_read`; how many of the drop's addresses were no readable file
 * (another scheme, a folder...); and where it landed, in CSS pixels of the page. */
export interface FilesDropped {
  files: PickedFile[];
  refused: number;
  x: number;
  y: number;
}

export interface Events {
  "settings-changed": SettingsSnapshot;
  "settings-reset": SettingsSnapshot;
  "settings-preview-changed": SettingsPreview;
  "workspace-restored": RestoreSource;
  "telemetry-heartbeat-probe": null;
  "shortcut-registration-status": RegistrationFailure[];
  "shortcut-registration-status-requested": null;
  /** The signed-in user, or null once nobody is. */
  "account-changed": AccountUser | null;
  "account-profile-changed": null;
  /** The failure code of a browser sign-in. */
  "account-error": string;
  "billing-returned": null;
  "billing-updated": null;
  "sessions-changed": SessionsDocument;
  "sessions-mutated": SessionsMutation[];
  /** The id of the session selected. */
  "sessions-selected": string;
  "voice-status-changed": VoiceStatus;
  "voice-answer": VoiceAnswer;
  "voice-answer-progress": AnswerProgress;
  "voice-audio-level": AudioLevel;
  "byok-settings-changed": ByokSettingsSummary;
  "onboarding-changed": OnboardingProgress;
  "pro-requested": null;
  "workspace-focus-toggle": null;
  "workspace-stealth-disable-request": null;
  "settings-account-requested": null;
  "app-update-action-requested": null;
  "app-update-status-requested": null;
  "app-update-check-requested": null;
  "app-update-status-changed": UpdateStatus;
  "context-files-dropped": FilesDropped;
}

export type EventName = keyof Events;
