import { describe, expect, it } from "vitest";

import { errorCategory, errorMessage, permissionKind, signInErrorCategory } from "./failures";
import { i18n } from "./i18n";

const t = i18n.getFixedT("en");

describe("errorMessage", () => {
  it.each([
    ["", ""],
    ["LISTEN_SESSION_LIMIT:90", "Listen stopped after reaching the 90-minute session limit. You can start a new session manually."],
    ["LISTEN_SESSION_LIMIT:090", "LISTEN_SESSION_LIMIT:090"],
    ["LISTEN_SESSION_LIMIT:0", "LISTEN_SESSION_LIMIT:0"],
    ["LISTEN_SESSION_LIMIT:", "LISTEN_SESSION_LIMIT:"],
    ["PROVIDER_TIMEOUT", "The AI provider is busy. Please try again shortly."],
    ["AUDIO_CAPTURE_OVERRUN", "Speech recognition could not keep up with audio capture. Close other demanding apps and try again."],
    ["REGION_UNAVAILABLE", "Cloud AI isn't available for your account. If you think this is a mistake, contact support."],
    ["ACCOUNT_CHANGED", "Sign in to use cloud AI"],
    ["NETWORK_UNAVAILABLE", "Unable to connect. Check your internet connection."],
    ["ACTION_QUEUE_FULL", "Too many attempts. Please wait before trying again."],
    ["DEMO_SCENARIO_UNAVAILABLE", "This demo question is unavailable"],
    ["LOCAL_TRANSCRIPT_STORAGE_FULL", "Local transcript storage is full. Delete old audio sessions, then restart Listen."],
    ["ACTION_NOT_FOUND", "The result is not confirmed yet. Try the action again to check its status."],
    ["SCREEN_PERMISSION_DENIED", "Kestro could not capture the screen. Sign in to an X11 session, then restart Kestro."],
    ["The Screen Capture request was DENIED by the system", "Kestro could not capture the screen. Sign in to an X11 session, then restart Kestro."],
    ["Could not request system audio access", "Kestro could not reach the system audio. Make sure the sound server is running, then restart Kestro."],
    [
      "No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio (or PipeWire with its PulseAudio service), then try again.",
      "No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio (or PipeWire with its PulseAudio service), then try again.",
    ],
    ["SOMETHING_NEW_42", "Cloud AI is temporarily unavailable. Please try again later."],
    ["AB", "Cloud AI is temporarily unavailable. Please try again later."],
    ["A", "A"],
    ["Could not open the project.", "Could not open the project."],
    ["auth_required", "auth_required"],
  ])("%j shows %j", (failure, shown) => {
    expect(errorMessage(failure, t)).toBe(shown);
  });
});

describe("permissionKind", () => {
  it.each([
    ["SCREEN_PERMISSION_DENIED", "screen"],
    ["screen_permission_denied", "screen"],
    ["The user declined TCCs for application, window, display capture", "screen"],
    ["Screen recording is not authorized", "screen"],
    ["screen capture needs permission", "screen"],
    ["permission denied before screen capture", undefined],
    ["screencapture denied", undefined],
    ["System audio access was denied", "systemAudio"],
    ["Could not request system audio access", "systemAudio"],
    ["system audio is silent", undefined],
    ["", undefined],
  ])("%j is %j", (failure, kind) => {
    expect(permissionKind(failure)).toBe(kind);
  });
});

describe("errorCategory", () => {
  it.each<[unknown, string]>([
    ["NETWORK_UNAVAILABLE", "network"],
    ["LISTEN_LEASE_REQUIRED", "network"],
    [{ code: "CREDITS_EXHAUSTED", rejected: true }, "credits"],
    [new Error("DAILY_USAGE_LIMIT"), "daily_limit"],
    ["BILLING_OFFER_CHANGED", "offer_changed"],
    ["CAPTURE_NEEDS_RECAPTURE", "recapture"],
    ["SPEECH_DETECTOR_MISSING", "audio"],
    ["TRANSCRIPTION_OVERRUN", "overrun"],
    ["ACTION_STORAGE_UNAVAILABLE", "storage"],
    ["LISTEN_SYSTEM_SLEEP", "sleep"],
    ["TRANSCRIPTION_IN_PROGRESS", "busy"],
    ["PROVIDER_TIMEOUT", "provider"],
    ["PROVIDER_SOMETHING_ELSE", "provider"],
    ["PROVIDER_5XX", "other"],
    ["Screen capture was DENIED for Kestro", "permission"],
    ["Could not start audio capture: the device is gone", "audio"],
    ["No PulseAudio server answers, so Listen cannot hear the system audio. Start PulseAudio", "audio"],
    ["The sound server has no default output device, so there is no system audio to hear.", "audio"],
    ["The default output device's monitor went away, so Listen cannot hear the system audio.", "audio"],
    ["Listen could not open the system audio of the default output device.", "audio"],
    ["Could not recognize captured text in time", "ocr"],
    ["Audio capture cannot keep up with the decoder", "overrun"],
    ["Cloud transcription worker panicked", "transcription"],
    ["Local transcript was not initialized", "storage"],
    ["The network went away", "other"],
    [{ code: 42 }, "other"],
    [null, "other"],
  ])("%j is %j", (failure, category) => {
    expect(errorCategory(failure)).toBe(category);
  });
});

describe("signInErrorCategory", () => {
  it.each<[unknown, string]>([
    ["NETWORK_UNAVAILABLE", "network"],
    ["RATE_LIMITED", "rate_limit"],
    ["PROVIDER_AUTH_FAILED", "auth"],
    ["BROWSER_UNAVAILABLE", "browser"],
    [new Error("LOGIN_ATTEMPT_MISSING"), "expired"],
    ["CALLBACK_PORT_UNAVAILABLE", "callback"],
    ["LOGIN_CANCELLED", "cancelled"],
    ["IDENTITY_ALREADY_LINKED", "identity_linked"],
    ["AUTH_UNAVAILABLE", "unavailable"],
    [{ code: "AUTH_FAILED" }, "other"],
    ["CREDITS_EXHAUSTED", "other"],
  ])("%j is %j", (failure, category) => {
    expect(signInErrorCategory(failure)).toBe(category);
  });
});
