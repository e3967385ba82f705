// Every own command of the program, once: its name, its argument record and its reply. Views call
// commands only through `invokeCommand` with a name from this list, so the compiler checks the
// arguments and the reply; commands.table.test.ts compares the names with the program's command
// table, so a command renamed or removed on either side fails the tests, not a user's click.
//
// Replies typed `unknown` have no caller in the front end yet: the view that first calls one
// writes its reply type here. Records whose shape belongs to a later view are `JsonRecord` until
// then.
import type { Channel } from "../framework/ipc";

/** A command's argument record and reply type. Only the compiler reads them: at run time the
 * entry is an empty object. */
export interface CommandSpec<Args, Reply> {
  readonly args: Args;
  readonly reply: Reply;
}

function command<Args, Reply>(): CommandSpec<Args, Reply> {
  return {} as CommandSpec<Args, Reply>;
}

/** A command without arguments. */
export type NoArgs = undefined;
/** A JSON record whose members the view that uses it describes. */
export type JsonRecord = { readonly [key: string]: unknown };

/** A channel passed to a command; its message type is written here by the view that first reads
 * it. */
export type AnyChannel = Channel<any>;

/** The raw bytes of a document upload; the metadata go in request headers (see uploadDocument). */
export type Upload = ArrayBuffer | ArrayBufferView;

// ---- Records the front end reads today

export type ThemeSetting = "system" | "light" | "dark";

/** The settings document with the store's revision: reply of the settings commands and payload of
 * "settings-changed" and "settings-reset". Members the front end does not read yet are left open. */
export interface SettingsSnapshot {
  application: { theme?: string; language?: string; [key: string]: unknown };
  focusMode?: JsonRecord;
  rezadovi: JsonRecord;
  shortcuts: JsonRecord;
  revision: number;
}

export interface AccountCredits {
  remaining: number | null;
  limit: number;
  is_unlimited: boolean;
}

/** The account record of `account_me` and `account_cached`: the members the views read. */
export interface AccountRecord {
  profile: {
    user_id: string;
    email: string;
    display_name?: string | null;
    avatar_url?: string | null;
    email_locale?: string | null;
    auth_email_locale?: string | null;
    [key: string]: unknown;
  };
  capabilities?: { email_locale?: boolean; auth_email_locale?: boolean; [key: string]: unknown };
  entitlement?: { tier: "free" | "pro"; credits?: AccountCredits | null; resets_at?: string | null; [key: string]: unknown };
  billing?: {
    subscription?: { status: string; paid_until?: string | null; [key: string]: unknown } | null;
    paid_access?: { kind: string; paid_until?: string | null } | null;
    portal_available?: boolean;
    checkout_available?: boolean;
    confirmation_pending?: boolean;
    pending_interval?: unknown;
    [key: string]: unknown;
  };
  login_provider?: "google" | "apple" | "azure" | null;
  [key: string]: unknown;
}

/** Milliseconds from the process start to each start-up step; a step not reached yet is absent or
 * null. */
export interface StartupTimings {
  setupMs?: number | null;
  readyMs?: number | null;
  pageLoadedMs?: number | null;
  presentedMs?: number | null;
  elapsedMs?: number | null;
}

/** A job posting of a context: its link and its text. */
export interface JobPosting {
  link: string;
  description: string;
}

/** A context's state as every project-context and preset-context command replies it. */
export interface ProjectContextSummary {
  mode: string;
  customInstructions: string;
  responseLength: string;
  language: string;
  job: JobPosting | null;
  materials: { id: string; fileName: string; sizeBytes: number }[];
  missingMaterials?: { id: string; fileName?: string }[];
  presetId: string | null;
  presetModified: boolean;
  maxMaterials: number;
  maxMaterialBytes: number;
  maxTotalMaterialBytes: number;
  maxInstructionsChars: number;
  maxJobDescriptionChars: number;
}

/** A saved context preset; lists come built-in first. */
export interface ContextPresetSummary {
  id: string;
  name: string;
  isBuiltIn: boolean;
  createdAt?: string;
  updatedAt?: string;
  hasInstructions?: boolean;
  materialCount?: number;
}

/** The reply of `job_import`. */
export interface ImportedJob {
  resolvedUrl: string;
  description: string;
}

/** A prepared listen-demo question: its id, its text and its recording (base64 of a WAV file). */
export interface DemoScenario {
  id: string;
  question: string;
  audio_base64: string;
}

/** A debug build's answer of `debug_backend_status` (a release build answers null): the Settings
 * window then shows its debug pane. */
export interface DebugBackendStatus {
  selected: "production" | "local";
  local_available: boolean;
  local_active: boolean;
}

/** One own-key provider as the settings summary shows it (no key, only whether one is stored). */
export interface ByokProviderSummary {
  apiBaseUrl: string | null;
  apiKeyConfigured: boolean;
  apiKeyLength: number;
  cachedModels: string[];
  id: AiProvider;
  ready: boolean;
  reasoningEffort: string | null;
  selectedModel: string;
  supportedReasoningEfforts: string[];
}

/** The reply of the own-key settings commands and the payload of "byok-settings-changed". */
export interface ByokSettingsSummary {
  activeProvider: AiProvider;
  providers: ByokProviderSummary[];
}

// ---- Records and word sets of later views, named after the program's argument types

/** Changes by section: {section: {key: value}}. */
export type SettingsPatch = { readonly [section: string]: JsonRecord };
export type SessionHistoryTurn = JsonRecord;
export type SessionsMutation = JsonRecord;
export type SessionsState = JsonRecord;
export type ActionRequest = JsonRecord;
export type JobContext = JobPosting;
export type JobLabels = JsonRecord;
export type WindowGeometry = { width: number; height: number; positionX: number | null; positionY: number | null };
export type AiProvider = string;
export type AnalysisSource = { provider: string; model: string; [key: string]: unknown };
export type BillingAction = string;
export type CaptureMode = string;
export type CaptureWindow = string;
export type ContextMode = string;
export type ResponseLength = string;
export type DebugTier = string;
export type Backend = string;
export type Permission = string;
export type ProReason = string;

export const commands = {
  // Settings document (settings)
  load_settings_state: command<NoArgs, SettingsSnapshot>(),
  reset_settings_state: command<NoArgs, SettingsSnapshot>(),
  save_settings_state: command<{ patch: SettingsPatch }, SettingsSnapshot>(),
  // Application shell (shell)
  app_status: command<NoArgs, unknown>(),
  debug_account_set_tier: command<{ tier: DebugTier }, unknown>(),
  debug_backend_status: command<NoArgs, DebugBackendStatus | null>(),
  debug_backend_switch: command<{ backend: Backend }, unknown>(),
  get_launch_at_login: command<NoArgs, unknown>(),
  quit_app: command<NoArgs, unknown>(),
  set_launch_at_login: command<{ enabled: boolean }, unknown>(),
  startup_timings: command<NoArgs, StartupTimings>(),
  system_date_time_preferences: command<NoArgs, unknown>(),
  telemetry_configuration: command<NoArgs, unknown>(),
  telemetry_heartbeat: command<{ visible: boolean }, unknown>(),
  telemetry_snapshot: command<NoArgs, unknown>(),
  // Updates (updater)
  check_for_update: command<NoArgs, unknown>(),
  download_update: command<{ onEvent: AnyChannel }, unknown>(),
  restart_to_update: command<NoArgs, unknown>(),
  // Sessions (storage)
  apply_sessions_mutations: command<{ mutations: SessionsMutation[]; initialState?: SessionsState }, unknown>(),
  initialize_sessions_state: command<{ state: SessionsState }, unknown>(),
  select_active_session: command<{ sessionId: string }, unknown>(),
  // Account (platform)
  account_cached: command<NoArgs, AccountRecord | null>(),
  account_cancel_login: command<NoArgs, unknown>(),
  account_change_email: command<{ owner: string; email: string }, unknown>(),
  account_confirm_deletion: command<{ owner: string; code: string }, unknown>(),
  account_confirm_email: command<{ owner: string; email: string; code: string }, unknown>(),
  account_deletion_code: command<{ owner: string }, unknown>(),
  account_deletion_status: command<NoArgs, unknown>(),
  account_dismiss_deletion: command<NoArgs, unknown>(),
  account_identity_status: command<{ owner: string }, unknown>(),
  account_link_identity: command<{ owner: string; provider: string }, unknown>(),
  account_local_history_owner: command<NoArgs, string | null>(),
  account_login_status: command<NoArgs, number | null>(),
  account_logout: command<NoArgs, unknown>(),
  account_me: command<NoArgs, AccountRecord>(),
  account_send_otp: command<{ email: string; locale?: string }, unknown>(),
  account_session: command<NoArgs, unknown>(),
  account_sign_in: command<{ provider: string }, unknown>(),
  account_update_email_locale: command<{ owner: string; locale: string }, unknown>(),
  account_verify_otp: command<{ email: string; code: string }, unknown>(),
  // Project context and presets (context)
  context_file_read: command<{ id: string }, unknown>(),
  context_files_pick: command<{ extensions: string[] }, unknown>(),
  context_preset_add_material: command<Upload, ProjectContextSummary>(),
  context_preset_apply: command<{ presetId: string; targetContextId: string }, ProjectContextSummary>(),
  context_preset_create_empty: command<{ name: string }, ContextPresetSummary[]>(),
  context_preset_delete: command<{ presetId: string }, ContextPresetSummary[]>(),
  context_preset_duplicate: command<{ presetId: string; sourceContextId?: string }, ContextPresetSummary[]>(),
  context_preset_remove_material: command<{ presetId: string; materialId: string }, ProjectContextSummary>(),
  context_preset_rename: command<{ presetId: string; name: string }, ContextPresetSummary[]>(),
  context_preset_save_current: command<{ sourceContextId: string }, ProjectContextSummary>(),
  context_preset_set_instructions: command<{ presetId: string; customInstructions: string }, ProjectContextSummary>(),
  context_preset_set_job: command<{ presetId: string; job: JobContext }, ProjectContextSummary>(),
  context_preset_set_language: command<{ presetId: string; language: string }, ProjectContextSummary>(),
  context_preset_set_mode: command<{ presetId: string; mode: ContextMode }, ProjectContextSummary>(),
  context_preset_set_response_length: command<{ presetId: string; responseLength: ResponseLength }, ProjectContextSummary>(),
  context_presets_list: command<NoArgs, ContextPresetSummary[]>(),
  job_import: command<{ link: string; labels: JobLabels }, ImportedJob>(),
  project_context_add_material: command<Upload, ProjectContextSummary>(),
  project_context_clone: command<{ sourceProjectId: string; targetProjectId: string }, unknown>(),
  project_context_detach_preset: command<{ projectId: string; presetId: string }, ProjectContextSummary>(),
  project_context_discard: command<{ projectIds: string[] }, unknown>(),
  project_context_remove_material: command<{ projectId: string; materialId: string }, ProjectContextSummary>(),
  project_context_set_instructions: command<{ projectId: string; customInstructions: string }, ProjectContextSummary>(),
  project_context_set_job: command<{ projectId: string; job: JobContext }, ProjectContextSummary>(),
  project_context_set_language: command<{ projectId: string; language: string }, ProjectContextSummary>(),
  project_context_set_mode: command<{ projectId: string; mode: ContextMode }, ProjectContextSummary>(),
  project_context_set_response_length: command<{ projectId: string; responseLength: ResponseLength }, ProjectContextSummary>(),
  project_context_status: command<{ projectId: string }, ProjectContextSummary>(),
  // Listen (voice)
  voice_demo_cancel: command<NoArgs, unknown>(),
  voice_demo_catalog: command<{ owner: string }, { can_start: boolean; [key: string]: unknown }>(),
  voice_demo_play: command<{ sessionId: string }, unknown>(),
  voice_demo_prepare: command<{ owner: string; projectId: string }, { scenarios: DemoScenario[] }>(),
  voice_finish_current_answer: command<NoArgs, unknown>(),
  voice_start: command<{ owner: string | null; projectId: string; sessionHistory: SessionHistoryTurn[]; demoScenarioId?: string }, unknown>(),
  voice_status: command<NoArgs, unknown>(),
  voice_stop: command<NoArgs, unknown>(),
  // Cloud actions (cloud_actions)
  cloud_action_cancel: command<{ id: string; owner: string }, unknown>(),
  cloud_action_get: command<{ id: string; owner: string }, unknown>(),
  cloud_action_start: command<{ request: ActionRequest; owner: string; onProgress: AnyChannel }, unknown>(),
  cloud_voice_acknowledge: command<{ owner: string; id: string }, unknown>(),
  cloud_voice_pending: command<{ owner: string }, unknown>(),
  // Own provider keys and routing (ai)
  // The platform's routing document, passed through untouched: readRoutingDocument reads it.
  ai_routing_save: command<{ group: string; profileId: string; revision: number }, unknown>(),
  ai_routing_settings: command<NoArgs, unknown>(),
  byok_list_models: command<{ provider: AiProvider }, { id: string }[]>(),
  byok_remove_api_key: command<{ provider: AiProvider }, ByokSettingsSummary>(),
  byok_save_api_base_url: command<{ provider: AiProvider; apiBaseUrl: string }, ByokSettingsSummary>(),
  byok_save_api_key: command<{ provider: AiProvider; apiKey: string }, ByokSettingsSummary>(),
  byok_select_model: command<{ provider: AiProvider; model: string }, ByokSettingsSummary>(),
  byok_select_provider: command<{ provider: AiProvider }, ByokSettingsSummary>(),
  byok_select_reasoning_effort: command<{ provider: AiProvider; model: string; reasoningEffort: string }, ByokSettingsSummary>(),
  byok_settings: command<NoArgs, ByokSettingsSummary>(),
  // Capture answers (autopilot)
  autopilot_answer_capture: command<{ onProgress: AnyChannel; captureId: string; projectId: string; sessionHistory: SessionHistoryTurn[] }, unknown>(),
  autopilot_cancel_analysis: command<NoArgs, unknown>(),
  autopilot_capture_content: command<{ captureMode: CaptureMode; captureWindow: CaptureWindow }, unknown>(),
  autopilot_cloud_input: command<{ captureId: string; projectId: string; sessionHistory: SessionHistoryTurn[] }, unknown>(),
  autopilot_cloud_result: command<{ captureId: string; generationMs?: number | null; result: string; source: AnalysisSource }, unknown>(),
  autopilot_prepare: command<{ projectId: string }, unknown>(),
  autopilot_regenerate_answer: command<{ projectId: string; questions: string[]; sessionHistory: SessionHistoryTurn[]; onProgress: AnyChannel }, unknown>(),
  autopilot_regeneration_input: command<{ projectId: string; questions: string[]; sessionHistory: SessionHistoryTurn[] }, unknown>(),
  autopilot_status: command<NoArgs, unknown>(),
  // Windows, tray and onboarding (windows)
  account_open_billing: command<{ owner: string; action: BillingAction; priceId?: string; expectedTotal?: number; activationId?: string }, unknown>(),
  debug_reset_onboarding: command<NoArgs, unknown>(),
  debug_store_review_present: command<NoArgs, unknown>(),
  fade_workspace_window: command<{ visible: boolean; durationMs: number }, unknown>(),
  get_workspace_focus_mode: command<NoArgs, unknown>(),
  onboarding_complete: command<NoArgs, unknown>(),
  onboarding_navigate: command<{ step: number; deferred: boolean }, unknown>(),
  onboarding_open_permission: command<{ permission: Permission }, unknown>(),
  onboarding_permissions: command<NoArgs, unknown>(),
  onboarding_progress: command<NoArgs, unknown>(),
  onboarding_request_permission: command<{ permission: Permission }, unknown>(),
  open_about_window: command<NoArgs, unknown>(),
  open_account_settings_window: command<NoArgs, unknown>(),
  open_pro_window: command<{ owner: string; reason: ProReason }, unknown>(),
  open_settings_window: command<NoArgs, unknown>(),
  present_auxiliary_window: command<NoArgs, null>(),
  present_workspace_window: command<NoArgs, boolean>(),
  pro_dialog_closed: command<{ restore: boolean }, unknown>(),
  reveal_auxiliary_window: command<NoArgs, null>(),
  reveal_workspace_window: command<NoArgs, null>(),
  set_workspace_focus_appearance: command<{ blur: boolean }, unknown>(),
  set_workspace_focus_mode: command<{ active: boolean; geometry: WindowGeometry; blur: boolean }, unknown>(),
  set_workspace_focus_theme: command<{ dark: boolean }, unknown>(),
  set_workspace_menu_authenticated: command<{ authenticated: boolean }, unknown>(),
  store_review_record_session: command<NoArgs, unknown>(),
  store_review_request: command<NoArgs, unknown>(),
  store_review_status: command<NoArgs, unknown>(),
  take_pro_request: command<NoArgs, unknown>(),
  toggle_workspace_pin: command<NoArgs, unknown>(),
  toggle_workspace_window: command<NoArgs, unknown>(),
} as const;

export type CommandName = keyof typeof commands;
export type ArgsOf<N extends CommandName> = (typeof commands)[N] extends CommandSpec<infer A, unknown> ? A : never;
export type ReplyOf<N extends CommandName> = (typeof commands)[N] extends CommandSpec<unknown, infer R> ? R : never;

/** The command names, for the comparison with the program's table. */
export const commandNames = Object.keys(commands) as CommandName[];
