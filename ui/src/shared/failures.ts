// Failure texts and categories: the one way a view turns a failure into words or a category.
// Commands fail with upper-case codes ("CAPTURE_IN_PROGRESS", "LISTEN_SESSION_LIMIT:90") or whole
// English sentences; a view never shows a code.
import type { TFunction } from "i18next";

import { errorCode } from "./ipc";

export type PermissionKind = "screen" | "systemAudio";

/** Codes with a text of their own, and the key of that text. */
const CODE_TEXTS: Readonly<Record<string, string>> = {
  LISTEN_ALREADY_ACTIVE: "platformErrors.listenAlreadyActive",
  TRANSCRIPTION_OVERRUN: "platformErrors.transcriptionOverrun",
  AUDIO_CAPTURE_OVERRUN: "platformErrors.transcriptionOverrun",
  AUDIO_OUTPUT_UNAVAILABLE: "platformErrors.audioOutputUnavailable",
  AUDIO_CAPTURE_INTERRUPTED: "platformErrors.audioCaptureInterrupted",
  LISTEN_SYSTEM_SLEEP: "platformErrors.listenSystemSleep",
  LISTEN_CREDIT_BALANCE_TOO_LOW: "platformErrors.listenCreditBalanceTooLow",
  ACCOUNT_UNAVAILABLE: "platformErrors.accountUnavailable",
  REGION_UNAVAILABLE: "platformErrors.cloudAiUnavailable",
  CAPTURE_IN_PROGRESS: "platformErrors.captureInProgress",
  CAPTURE_TIMED_OUT: "platformErrors.captureTimedOut",
  DOCUMENT_PDF_READER_UNAVAILABLE: "platformErrors.pdfReaderUnavailable",
  SELECTION_EMPTY: "platformErrors.selectionEmpty",
  LISTEN_RECOVERY_STORAGE_ERROR: "platformErrors.listenRecoveryStorage",
  INPUT_TOO_LARGE: "platformErrors.inputTooLarge",
  INVALID_AI_RESULT: "platformErrors.invalidResult",
  DEMO_RETRY_LIMIT: "listenDemo.retryLimit",
  DEMO_EXHAUSTED: "listenDemo.exhausted",
  DEMO_INPUT_LIMIT: "listenDemo.inputLimit",
  DEMO_SCENARIO_UNAVAILABLE: "listenDemo.unavailable",
  LOCAL_TRANSCRIPT_STORAGE_FULL: "transcripts.storageFull",
  CREDITS_EXHAUSTED: "platformErrors.creditsExhausted",
  DAILY_USAGE_LIMIT: "platformErrors.dailyUsageLimit",
  CLIENT_UPDATE_REQUIRED: "platformErrors.updateRequired",
  AUTH_REQUIRED: "platformErrors.signIn",
  ACCOUNT_CHANGED: "platformErrors.signIn",
  NETWORK_UNAVAILABLE: "account.errors.offline",
  PROVIDER_RATE_LIMITED: "platformErrors.providerBusy",
  PROVIDER_CIRCUIT_OPEN: "platformErrors.providerBusy",
  PROVIDER_UNAVAILABLE: "platformErrors.providerBusy",
  PROVIDER_TIMEOUT: "platformErrors.providerBusy",
  PROVIDER_INTERRUPTED: "platformErrors.providerBusy",
  PROVIDER_INCOMPLETE: "platformErrors.providerBusy",
  PROVIDER_NETWORK_ERROR: "platformErrors.providerBusy",
  PROVIDER_ERROR: "platformErrors.providerBusy",
  ACTION_SLOT_BUSY: "account.errors.rateLimited",
  ACTION_QUEUE_FULL: "account.errors.rateLimited",
  RATE_LIMITED: "account.errors.rateLimited",
  RESULT_EXPIRED: "platformErrors.expired",
  CLOUD_ACTION_PENDING: "platformErrors.pending",
  ACTION_NOT_FOUND: "platformErrors.pending",
};

const SESSION_LIMIT = /^LISTEN_SESSION_LIMIT:([1-9][0-9]*)$/;
const ANY_CODE = /^[A-Z][A-Z0-9_]+$/;

/** The text to show for a failure; an empty failure stays empty, a sentence is shown as it is. */
export function errorMessage(failure: string, t: TFunction): string {
  if (!failure) return failure;
  const limit = SESSION_LIMIT.exec(failure);
  if (limit) return t("platformErrors.listenSessionLimit", { minutes: Number(limit[1]) });
  const permission = permissionKind(failure);
  if (permission) return t(`permissionErrors.${permission}`);
  const key = CODE_TEXTS[failure];
  if (key) return t(key);
  if (ANY_CODE.test(failure)) return t("platformErrors.unavailable");
  return failure;
}

const REFUSAL = "(?:denied|not authorized|permission)";
const SCREEN_REFUSED = new RegExp(`\\bscreen (?:recording|capture)\\b[\\s\\S]*${REFUSAL}`, "i");
const SYSTEM_AUDIO_REFUSED = new RegExp(`system audio[\\s\\S]*${REFUSAL}`, "i");

/** Which permission a failure says was refused, if any (letter case ignored). */
export function permissionKind(failure: string): PermissionKind | undefined {
  if (!failure) return undefined;
  const lower = failure.toLowerCase();
  if (
    lower === "screen_permission_denied" ||
    lower.includes("declined tccs for application, window, display capture") ||
    SCREEN_REFUSED.test(failure)
  ) {
    return "screen";
  }
  if (SYSTEM_AUDIO_REFUSED.test(failure) || lower.includes("could not request system audio access")) return "systemAudio";
  return undefined;
}

function byCode(table: ReadonlyArray<readonly [string, readonly string[]]>): ReadonlyMap<string, string> {
  return new Map(table.flatMap(([category, codes]) => codes.map((code) => [code, category] as const)));
}

const CATEGORIES = byCode([
  ["network", ["NETWORK_UNAVAILABLE", "LISTEN_LEASE_REQUIRED"]],
  ["rate_limit", ["RATE_LIMITED", "ACTION_SLOT_BUSY", "ACTION_QUEUE_FULL"]],
  ["credits", ["CREDITS_EXHAUSTED", "LISTEN_CREDIT_BALANCE_TOO_LOW"]],
  ["daily_limit", ["DAILY_USAGE_LIMIT"]],
  ["region", ["REGION_UNAVAILABLE"]],
  ["auth", ["AUTH_REQUIRED"]],
  ["offer_changed", ["BILLING_OFFER_CHANGED"]],
  ["update_required", ["CLIENT_UPDATE_REQUIRED"]],
  ["empty_selection", ["SELECTION_EMPTY"]],
  ["permission", ["SCREEN_PERMISSION_DENIED"]],
  ["recapture", ["CAPTURE_NEEDS_RECAPTURE"]],
  [
    "audio",
    [
      "AUDIO_CAPTURE_FAILED",
      "AUDIO_CAPTURE_INTERRUPTED",
      "AUDIO_CAPTURE_STOPPED",
      "AUDIO_OUTPUT_UNAVAILABLE",
      "AUDIO_DEVICE_CHANGING",
      "SYSTEM_AUDIO_SILENT",
      "SPEECH_DETECTOR_MISSING",
    ],
  ],
  ["overrun", ["AUDIO_CAPTURE_OVERRUN", "TRANSCRIPTION_OVERRUN"]],
  ["storage", ["LISTEN_RECOVERY_STORAGE_ERROR", "ACTION_STORAGE_UNAVAILABLE", "LOCAL_TRANSCRIPT_STORAGE_FULL"]],
  ["sleep", ["LISTEN_SYSTEM_SLEEP"]],
  ["busy", ["LISTEN_ALREADY_ACTIVE", "LISTEN_FINISHING", "TRANSCRIPTION_IN_PROGRESS"]],
]);

/** Beginnings of failure sentences and their category, tried in this order. */
const BEGINNINGS: ReadonlyArray<readonly [string, string]> = [
  ["Could not recognize captured text", "ocr"],
  ["Audio capture cannot keep up", "overrun"],
  ...[
    "Audio paused; waiting for the audio device",
    "Creating the system audio tap",
    "Creating the audio capture device",
    "Reading the system audio format",
    "Starting the audio callback",
    "Starting system audio capture",
    "The selected output device uses",
    "Could not observe the",
    "Could not create the system audio tap",
    "Could not read the aggregate",
    "Could not start audio capture",
    "Could not start system audio capture",
    "System audio reported an invalid sample rate",
    "Unsupported system audio sample rate",
    "System audio capture stopped unexpectedly",
    "The bundled speech detector",
    "Could not locate the bundled speech detector",
    // The core's words for the system audio it could not capture.
    "No PulseAudio server answers",
    "The sound server has no default output device",
    "The default output device's monitor went away",
    "Listen could not open the system audio",
  ].map((phrase) => [phrase, "audio"] as const),
  ...[
    "Cloud transcription stopped unexpectedly",
    "Cloud transcription worker panicked",
    "Speech workers were still active at exit",
    "Could not start cloud transcription",
  ].map((phrase) => [phrase, "transcription"] as const),
  ["Local transcript was not initialized", "storage"],
];

const PROVIDER_CODE = /^PROVIDER_[A-Z_]+$/;

/** A short category of any failure value, for analytics and for choosing what is reported. */
export function errorCategory(failure: unknown): string {
  const code = errorCode(failure);
  if (typeof code !== "string") return "other";
  const category = CATEGORIES.get(code);
  if (category) return category;
  if (PROVIDER_CODE.test(code)) return "provider";
  if (permissionKind(code)) return "permission";
  return BEGINNINGS.find(([phrase]) => code.startsWith(phrase))?.[1] ?? "other";
}

const SIGN_IN_CATEGORIES = byCode([
  ["network", ["NETWORK_UNAVAILABLE"]],
  ["rate_limit", ["RATE_LIMITED"]],
  ["auth", ["AUTH_FAILED", "PROVIDER_AUTH_FAILED"]],
  ["browser", ["BROWSER_UNAVAILABLE"]],
  ["expired", ["LOGIN_ATTEMPT_EXPIRED", "LOGIN_ATTEMPT_MISSING"]],
  ["callback", ["INVALID_AUTH_CALLBACK", "INVALID_AUTH_RESPONSE", "CALLBACK_PORT_UNAVAILABLE"]],
  ["cancelled", ["LOGIN_CANCELLED"]],
  ["identity_linked", ["IDENTITY_ALREADY_LINKED"]],
  ["unavailable", ["AUTH_UNAVAILABLE"]],
]);

/** The category of a sign-in failure (a code string or an exception). */
export function signInErrorCategory(failure: unknown): string {
  const code = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : "";
  return SIGN_IN_CATEGORIES.get(code) ?? "other";
}
