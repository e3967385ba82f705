// The program as the whole workspace window meets it, for tests that mount `App`: a signed-in
// account past onboarding, its sessions, Listen idle, capture answers through the account platform,
// and the quiet answers of the window, the Focus Mode read and the shortcuts. A test changes what it
// needs with `ipc.reply` before it renders.
//
//   const program = installWorkspaceProgram({ sessions: [stored("a")] });
//   render(<App />);
//   act(() => program.ipc.send("voice-status-changed", voiceStatus({ active: true, phase: "listening", sessionId: "s1" })));
//   expect(program.mutations).toContainEqual(...);
import type { SessionsDocument, StoredSession } from "../clients/sessions";
import { defaultSettings, overlay, type SettingsDocument } from "../clients/settingsDocument";
import type { AccountRecord, OnboardingProgress, SettingsPatch } from "../shared/commands";
import { summary } from "../workspace/context/testSummary";
import type { VoiceStatus } from "../workspace/listen/listenController";
import { installFakeIpc, type FakeIpc } from "./fakeIpc";
import { replyFocusAndShortcuts } from "./fakeWindowReplies";

export const ADA = "user-ada";

export function proAccount(): AccountRecord {
  return { profile: { user_id: ADA, email: "ada@example.com" }, entitlement: { tier: "pro" } };
}

/** A free account with `credits` left in its period. */
export function freeAccount(credits: number): AccountRecord {
  return {
    profile: { user_id: ADA, email: "ada@example.com" },
    entitlement: { tier: "free", credits: { remaining: credits, reserved: 0, is_unlimited: false } as never, resets_at: "2026-06-01T00:00:00Z" },
  };
}

export function voiceStatus(patch: Partial<VoiceStatus> = {}): VoiceStatus {
  return {
    active: false,
    phase: "idle",
    sessionId: null,
    transcript: "",
    error: null,
    cloudConfigured: false,
    aiConfigured: true,
    transcriptionConfigured: true,
    transcriptionBackend: "cloud",
    ...patch,
  };
}

/** A stored session of the signed-in account. */
export function stored(id: string, title = "Notes", text = "notes", patch: Partial<StoredSession> = {}): StoredSession {
  return { id, title, text, contextId: `ctx-${id}`, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z", ...patch };
}

export interface WorkspaceProgramOptions {
  account?: AccountRecord;
  sessions?: StoredSession[];
  settings?: (settings: SettingsDocument) => SettingsDocument;
  onboarding?: OnboardingProgress;
}

export interface WorkspaceProgram {
  ipc: FakeIpc;
  /** Every sessions mutation the page sent, in order. */
  mutations: { type: string; session?: StoredSession; [key: string]: unknown }[];
  /** The settings as the page saved them last. */
  settings(): SettingsDocument;
  /** The names of the commands called so far. */
  calls(command: string): Record<string, unknown>[];
}

export const PAST_ONBOARDING: OnboardingProgress = { step: 2, completed: true, deferred: false };

export function installWorkspaceProgram(options: WorkspaceProgramOptions = {}): WorkspaceProgram {
  const ipc = installFakeIpc("main");
  const account = options.account ?? proAccount();
  let settings = (options.settings ?? ((s) => s))(structuredClone(defaultSettings));
  let revision = 1;
  const mutations: WorkspaceProgram["mutations"] = [];
  const sessions: SessionsDocument = { activeSessionId: null, orderInitialized: true, seededSessionIds: [], sessions: options.sessions ?? [] };

  ipc.reply("account_cached", () => null);
  ipc.reply("account_me", () => account);
  ipc.reply("account_session", () => account.profile.user_id);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_local_history_owner", () => null);
  ipc.reply("account_deletion_status", () => null);
  ipc.reply("load_settings_state", () => ({ ...settings, revision }));
  ipc.handle("save_settings_state", (call) => {
    settings = overlay(settings, call.args.patch as SettingsPatch);
    revision += 1;
    return { ...settings, revision };
  });
  ipc.reply("app_status", () => ({ platform: "linux", contentProtected: false, focusable: true, windowsBackdrop: false, captureShowsBlankWindow: false }));
  ipc.reply("onboarding_progress", () => options.onboarding ?? PAST_ONBOARDING);
  ipc.reply("onboarding_permissions", () => ({ screen: "granted", systemAudio: "granted" }));
  ipc.reply("set_workspace_menu_authenticated", () => null);
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("startup_timings", () => null as never);
  ipc.reply("take_pro_request", () => null);
  ipc.reply("open_pro_window", () => null);
  ipc.reply("project_context_status", () => summary());
  ipc.reply("project_context_clone", () => null);
  ipc.reply("project_context_discard", () => null);
  ipc.reply("context_presets_list", () => []);
  ipc.reply("system_date_time_preferences", () => ({ locale: "en-US", hour12: false }));
  ipc.reply("initialize_sessions_state", () => sessions);
  ipc.reply("apply_sessions_mutations", (call) => {
    mutations.push(...(call.args.mutations as WorkspaceProgram["mutations"]));
    return null;
  });
  ipc.reply("select_active_session", () => null);
  ipc.reply("autopilot_status", () => ({ cloudConfigured: true, apiKeyConfigured: false, supportedOutputLanguages: null }));
  ipc.reply("autopilot_prepare", () => null as never);
  ipc.reply("voice_status", () => voiceStatus());
  ipc.reply("voice_start", () => voiceStatus({ active: true, phase: "connecting", sessionId: "s1" }));
  ipc.reply("voice_stop", () => voiceStatus());
  ipc.reply("voice_finish_current_answer", () => voiceStatus());
  replyFocusAndShortcuts(ipc);

  return {
    ipc,
    mutations,
    settings: () => settings,
    calls: (command) => ipc.calls.filter((call) => call.command === command).map((call) => call.args),
  };
}

/** The settings of a user who already allowed Listen to send the system audio to the cloud. */
export function listenAllowed(settings: SettingsDocument): SettingsDocument {
  return { ...settings, application: { ...settings.application, voiceCloudDisclosureAccepted: true } };
}
