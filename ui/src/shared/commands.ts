// Every own command of the program, once: its name, its argument record and its reply. Views call
// commands only through `invokeCommand` with a name from this list, so the compiler checks the
// arguments and the reply; commands.table.test.ts compares the names with the program's command
// table, so a command renamed or removed on either side fails the tests, not a user's click.
//
// The records below are the program's replies as it writes them (a record lists the members the
// front end reads where the program passes an account platform's document on). A command that
// answers nothing replies null.
import type { Channel } from "../framework/ipc";
import type { Quiz, QuizOption, Task } from "./noteFormat";

export type { Quiz, QuizOption, Task };

/** A command's argument record and reply type. Only the compiler reads them: at run time the
 * entry is an empty object. */
export interface CommandSpec<Args, Reply> {
  readonly args: Args;
  readonly reply: Reply;
}

/** A command whose reply depends on its argument `action`: one reply type per action. */
export interface ActionCommandSpec<Args extends { action: keyof Replies }, Replies> extends CommandSpec<Args, Replies[keyof Replies]> {
  readonly replies: Replies;
}

function command<Args, Reply>(): CommandSpec<Args, Reply> {
  return {} as CommandSpec<Args, Reply>;
}

function actionCommand<Args extends { action: keyof Replies }, Replies>(): ActionCommandSpec<Args, Replies> {
  return {} as ActionCommandSpec<Args, Replies>;
}

/** A command without arguments. */
export type NoArgs = undefined;
/** Any JSON value. */
export type JsonValue = null | boolean | number | string | readonly JsonValue[] | { readonly [key: string]: JsonValue };
/** A JSON record. */
export type JsonRecord = { readonly [key: string]: unknown };
/** A document of the account platform that the program passes on as it came; its reader takes
 * any JSON value. */
export type PlatformDocument = JsonValue;

/** The raw bytes of a document upload; the metadata go in request headers (see uploadDocument). */
export type Upload = ArrayBuffer | ArrayBufferView;

// ---- Settings document

export type ThemeSetting = "system" | "light" | "dark";

/** The global shortcuts' actions, one per shortcut setting. */
export type ShortcutAction = "toggleFocusMode" | "toggleWindow" | "pinKestro" | "autopilotCapture" | "autopilotScreenCapture" | "voiceAssistant";

/** An accelerator, or null for a shortcut turned off. */
export type Shortcut = string | null;

/** The settings document's four sections. */
export interface SettingsDocument {
  focusMode: {
    transparency: number;
    blur: boolean;
    darkMode: boolean;
    width: number;
    height: number;
    positionX: number | null;
    positionY: number | null;
  };
  application: {
    automaticallyDownloadUpdates: boolean;
    language: string;
    stealthMode: boolean;
    stealthIntroductionSeen: boolean;
    contextHintDismissed: boolean;
    theme: string;
    voiceCloudDisclosureAccepted: boolean;
  };
  rezadovi: {
    workspaceContextSidebarOpen: boolean;
    workspaceContextWidth: number;
    workspaceHeight: number;
    workspaceLayoutVersion: number;
    workspacePinned: boolean;
    workspaceSidebarOpen: boolean;
    workspaceSidebarWidth: number;
    workspaceWidth: number;
    workspacePositionX: number | null;
    workspacePositionY: number | null;
    workspaceMaximized: boolean;
  };
  shortcuts: Record<ShortcutAction, Shortcut>;
}

/** The settings document with the store's revision: reply of the settings commands and payload of
 * "settings-changed" and "settings-reset". */
export interface SettingsSnapshot extends SettingsDocument {
  revision: number;
}

/** Changes by section: {section: {key: value}}. */
export type SettingsPatch = { readonly [section: string]: JsonRecord };

// ---- Application shell, diagnostics and updates

/** The reply of `app_status`. */
export interface AppStatus {
  platform: string;
  contentProtected: boolean;
  focusable: boolean;
  windowsBackdrop: boolean;
  /** Whether screen captures show this window as a blank window while Stealth is on. */
  captureShowsBlankWindow: boolean;
}

/** The reply of `system_date_time_preferences`: the system's locale tag and whether its clock shows
 * 12 hours (null: the system does not say). */
export interface DateTimePreferences {
  locale: string;
  hour12: boolean | null;
}

/** A debug build's answer of `debug_backend_status` (a release build answers null): the Settings
 * window then shows its debug pane. */
export interface DebugBackendStatus {
  selected: "production" | "local";
  local_available: boolean;
  local_active: boolean;
}

export type DebugTier = "default" | "free" | "pro";
export type Backend = "production" | "local";

/** Milliseconds from the process start to each start-up step; a step not reached yet is absent or
 * null. */
export interface StartupTimings {
  setupMs?: number | null;
  readyMs?: number | null;
  pageLoadedMs?: number | null;
  presentedMs?: number | null;
  elapsedMs?: number | null;
}

/** Reply of `telemetry_configuration`. */
export interface TelemetryConfiguration {
  enabled: boolean;
  release: string;
  environment: string;
  dsn: string;
  os: string;
  arch: string;
  distribution: string;
}

/** Reply of `telemetry_snapshot`: what the native side adds to every event. */
export interface TelemetrySnapshot {
  user?: unknown;
  contexts?: Record<string, unknown>;
  breadcrumbs?: unknown[];
}

/** Reply of `check_for_update`. */
export type UpdateCheckResult = { status: "disabled" } | { status: "upToDate" } | { status: "available"; update: { version: string; downloaded: boolean } };

/** A message of the download's progress channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// ---- Sessions

export type SectionKind = "select" | "screen" | "listen" | "listen_demo" | "capture";

/** Which provider and model produced an answer. */
export interface AnalysisSource {
  provider: string;
  model: string;
}

/** A stored session as the workspace reads and writes it; other members are carried along. */
export interface StoredSession {
  id: string;
  title: string;
  text: string;
  readOnly?: boolean;
  contextId: string;
  createdAt: string;
  updatedAt: string;
  ownerUserId?: string | null;
  cloudActionIds?: string[];
  captureSessionStarts?: number[];
  captureSessionTimestamps?: string[];
  captureSessionKinds?: SectionKind[];
  captureSessionSources?: (AnalysisSource | null)[];
  captureSessionDurationsMs?: (number | null)[];
  captureSessionQuestions?: (string[] | null)[];
  captureSessionQuizzes?: (Quiz[] | null)[];
  captureSessionResponseTimestamps?: (string | null)[];
  captureSessionRecordingIds?: (string | string[] | null)[];
  [key: string]: unknown;
}

/** The sessions document: reply of the sessions commands and payload of "sessions-changed". */
export interface SessionsDocument {
  activeSessionId: string | null;
  orderInitialized: boolean;
  seededSessionIds: string[];
  sessions: StoredSession[];
  [key: string]: unknown;
}

/** One change to the sessions; the applied ones come back in "sessions-mutated". */
export type SessionsMutation =
  | { type: "selectSession"; sessionId: string }
  | { type: "createSession"; session: StoredSession }
  | { type: "updateSession"; session: StoredSession }
  | { type: "renameSession"; sessionId: string; title: string; updatedAt: string }
  | { type: "reorderSessions"; sessionIds: string[] }
  | { type: "deleteSessions"; sessionIds: string[] };

/** An earlier question and its answer in the current session, sent with answer requests. */
export interface SessionHistoryTurn {
  question: string;
  answer: string;
}

// ---- Account

export interface AccountCredits {
  remaining: number | null;
  limit: number;
  reserved?: number | null;
  is_unlimited: boolean;
}

/** The account record of `account_me` and `account_cached`: the platform's record with the sign-in
 * provider added; the members the views read. */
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
    activation_id?: string | null;
    activation_upgrade?: boolean | null;
    subscription?: { status: string; paid_until?: string | null; [key: string]: unknown } | null;
    paid_access?: { kind: string; paid_until?: string | null } | null;
    portal_available?: boolean;
    checkout_available?: boolean;
    confirmation_pending?: boolean;
    pending_interval?: string | null;
    [key: string]: unknown;
  };
  login_provider?: "google" | "apple" | "azure" | null;
  [key: string]: unknown;
}

/** The signed-in user as the e-mail sign-in replies it and "account-changed" carries it. */
export interface AccountUser {
  id: string;
  email: string | null;
}

/** The reply of the identity and e-mail commands. */
export interface IdentityStatus {
  email: string | null;
  pending_email: string | null;
  providers: string[];
}

/** How far an account deletion has come: the reply of `account_deletion_status` (null: none). */
export interface DeletionStatus {
  id: string;
  phase: string;
  error_code: string | null;
}

export type BillingAction =
  | "monthly"
  | "three_day"
  | "weekly"
  | "pass"
  | "portal"
  | "inspect"
  | "offer"
  | "restore"
  | "acknowledge"
  | "change_monthly"
  | "cancel_change"
  | "cancel_subscription"
  | "resume_subscription";

/** The reply of `account_open_billing` {action: "offer"}; amounts in the currency's minor units. */
export interface BillingOffer {
  currency: string;
  pass_amount: number;
  pass_days?: number | null;
  month_amount: number;
  pass_price_id?: string | null;
  month_price_id?: string | null;
  pass_credit_amount?: number | null;
}

/** The reply of `account_open_billing` {action: "inspect"}: the subscription, or null without one. */
export interface SubscriptionDetails {
  status: string;
  interval: string;
  interval_count: number;
  period_end: string | number;
  cancel_at_period_end: boolean;
  scheduled: { interval: string; amount: number; currency: string; effective_at: string | number } | null;
}

/** The reply of each action of `account_open_billing`: null once the browser shows a link, else the
 * platform's reply as it came. */
export interface BillingReplies {
  monthly: null;
  three_day: null;
  weekly: null;
  pass: null;
  portal: null;
  inspect: SubscriptionDetails | null;
  offer: BillingOffer;
  restore: PlatformDocument;
  acknowledge: PlatformDocument;
  change_monthly: PlatformDocument;
  cancel_change: PlatformDocument;
  cancel_subscription: PlatformDocument;
  resume_subscription: PlatformDocument;
}

export interface BillingArgs<A extends BillingAction = BillingAction> {
  owner: string;
  action: A;
  priceId?: string;
  expectedTotal?: number;
  activationId?: string;
}

// ---- Project context, documents and presets

export type ContextMode = "interview" | "codingInterview" | "quizTest" | "call";
export type ResponseLength = "concise" | "balanced" | "detailed";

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

/** A file chosen with `context_files_pick`: `context_file_read` reads its bytes once by its id. */
export interface PickedFile {
  id: string;
  name: string;
  size: number;
}

/** The display labels of a job posting's parts, in the interface language. */
export interface JobLabels {
  role: string;
  company: string;
  responsibilities: string;
  qualifications: string;
  skills: string;
  experienceRequirements: string;
  employmentType: string;
  jobLocationType: string;
  jobBenefits: string;
  educationRequirements: string;
  baseSalary: string;
  jobLocation: string;
  applicantLocationRequirements: string;
}

/** The reply of `job_import`. */
export interface ImportedJob {
  resolvedUrl: string;
  description: string;
}

// ---- Capture answers

export type CaptureMode = "selection" | "screen" | "screenInstant";
export type CaptureWindow = "main";

/** One answered capture. The workspace adds the kind of capture it answered and, for an answer of
 * the account platform, the cloud action that produced it. */
export interface CaptureBatch {
  captureId: string;
  status: "ok" | "needs_recapture" | "text_only";
  tasks: Task[];
  noteTitle?: string;
  summary?: string;
  generationMs?: number | null;
  analysisSource?: AnalysisSource | null;
  captureKind?: "select" | "screen" | "capture";
  cloudAction?: { id: string; owner: string };
}

/** The reply of `autopilot_capture_content`: the captured image's recognized text and timings. */
export interface CapturedContent {
  captureId: string;
  recognizedText: string;
  textBlockCount: number;
  captureMs: number;
  postCaptureMs: number;
  ocrMs: number;
}

/** A message of an own-key answer's progress channel: the text so far starts over ("reset") or
 * grows. */
export interface CaptureProgress {
  text: string;
  reset: boolean;
}

/** The reply of `autopilot_status` and `autopilot_prepare`: which answer roads the account has. */
export interface AutopilotStatus {
  cloudConfigured: boolean;
  apiKeyConfigured: boolean;
  customInstructions: string;
  materials: { id: string; fileName: string; mimeType: string }[];
  mode: string;
  answerStyle: string;
  model: string;
  profileConfigured: boolean;
  sessionReady: boolean;
  supportedOutputLanguages: string[] | null;
  thinkingLevel: string;
  missingMaterials?: { id: string; fileName: string }[];
}

// ---- Cloud actions

export type ActionStatus = "running" | "completed" | "failed" | "cancelled" | "interrupted";

/** What the account platform reports about one action. */
export interface ActionSnapshot {
  id: string;
  status: ActionStatus;
  result: string | null;
  error_code: string | null;
  source: AnalysisSource | null;
  expires_at: string | null;
}

/** A message of an action's progress channel. */
export type ActionProgress = { type: "waiting"; id: string; waiting: boolean } | { type: "delta"; id: string; text: string; reset: boolean };

/** What an action is asked to do, as the front end asks it: the answer to a text. The program adds
 * the local content before sending it. */
export interface ActionRequest {
  id: string;
  kind: "text" | "screen" | "document" | "summary";
  session_id: string | null;
  text: string | null;
}

/** The reply of `cloud_action_cancel`: `pending` when the action runs here and was signalled, else
 * the platform's snapshot. */
export interface ActionCancelReply {
  id: string;
  pending: boolean;
  action: ActionSnapshot | null;
}

// ---- Listen

export type ListenPhase = "idle" | "connecting" | "listening" | "answering" | "error";

export interface CreditBudget {
  owner: string;
  remainingCredits: number | null;
  minutesRemaining: number | null;
}

export interface ListenLimit {
  minutes: number;
  remainingMs: number | null;
}

/** The program's voice status: reply of the voice commands and payload of "voice-status-changed". */
export interface VoiceStatus {
  active: boolean;
  phase: ListenPhase;
  sessionId: string | null;
  transcript: string;
  error: string | null;
  stopReason?: string | null;
  warning?: string | null;
  creditBudget?: CreditBudget | null;
  listenLimit?: ListenLimit | null;
  demoScenarioId?: string | null;
  cloudConfigured: boolean;
  aiConfigured: boolean;
  transcriptionConfigured: boolean;
  transcriptionBackend: string;
}

/** An answer of a listen session: live ("voice-answer") or recovered after a restart
 * (`cloud_voice_pending`); the workspace marks the recovered ones. */
export interface VoiceAnswer {
  projectId: string;
  owner: string | null;
  batch: CaptureBatch;
  recognizedText: string;
  sessionId: string;
  demoScenarioId: string | null;
  recordingStartedAt?: string | null;
  recovered?: boolean;
}

/** The answer text streamed so far for the question being answered ("voice-answer-progress"). */
export interface AnswerProgress {
  sessionId: string;
  noteTitle: string;
  text: string;
}

/** The reply of `voice_demo_catalog`: the platform's, of which the front end reads whether a demo
 * may start. */
export interface DemoCatalog {
  can_start: boolean;
  [key: string]: unknown;
}

/** A prepared listen-demo question: its id, its text and its recording (base64 of a WAV file). */
export interface DemoScenario {
  id: string;
  question: string;
  audio_base64: string;
}

// ---- Own provider keys

export type AiProvider = "groq" | "openai" | "openrouter" | "gemini" | "alibaba";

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

// ---- Windows, onboarding and store review

export type WindowGeometry = { width: number; height: number; positionX: number | null; positionY: number | null };

/** The onboarding record: reply of the onboarding commands and payload of "onboarding-changed". */
export interface OnboardingProgress {
  step: number;
  completed: boolean;
  deferred: boolean;
  systemAudioRequested?: boolean;
}

export type Permission = "screen" | "systemAudio";

/** The reply of `onboarding_permissions`: "granted" when the check finds the permission given. */
export type PermissionReply = Record<Permission, "granted" | "unknown">;

export type ProReason = "upgrade" | "credits" | "welcome";

/** A request for the upgrade dialog, taken once with `take_pro_request`. */
export interface ProRequest {
  /** The account, as lower-case UUID text. */
  owner: string;
  reason: ProReason;
}

/** The store-review bookkeeping, which this desktop does not offer. */
export interface ReviewStatus {
  available: boolean;
  successfulSessions: number;
  eligible: boolean;
  newlyEligible: boolean;
}

export interface ReviewOutcome {
  result: string;
  reason: string;
}

export const commands = {
  // Settings document (settings)
  load_settings_state: command<NoArgs, SettingsSnapshot>(),
  reset_settings_state: command<NoArgs, SettingsSnapshot>(),
  save_settings_state: command<{ patch: SettingsPatch }, SettingsSnapshot>(),
  // Application shell (shell)
  app_status: command<NoArgs, AppStatus>(),
  debug_account_set_tier: command<{ tier: DebugTier }, null>(),
  debug_backend_status: command<NoArgs, DebugBackendStatus | null>(),
  debug_backend_switch: command<{ backend: Backend }, null>(),
  get_launch_at_login: command<NoArgs, boolean>(),
  quit_app: command<NoArgs, null>(),
  set_launch_at_login: command<{ enabled: boolean }, boolean>(),
  startup_timings: command<NoArgs, StartupTimings>(),
  system_date_time_preferences: command<NoArgs, DateTimePreferences>(),
  telemetry_configuration: command<NoArgs, TelemetryConfiguration>(),
  telemetry_heartbeat: command<{ visible: boolean }, null>(),
  telemetry_snapshot: command<NoArgs, TelemetrySnapshot>(),
  // Updates (updater)
  check_for_update: command<NoArgs, UpdateCheckResult>(),
  /** Replies with the downloaded version. */
  download_update: command<{ onEvent: Channel<DownloadEvent> }, string>(),
  restart_to_update: command<NoArgs, null>(),
  // Sessions (storage)
  apply_sessions_mutations: command<{ mutations: SessionsMutation[]; initialState?: SessionsDocument }, SessionsDocument>(),
  initialize_sessions_state: command<{ state: SessionsDocument }, SessionsDocument>(),
  select_active_session: command<{ sessionId: string }, null>(),
  // Account (platform)
  account_cached: command<NoArgs, AccountRecord | null>(),
  account_cancel_login: command<NoArgs, null>(),
  account_change_email: command<{ owner: string; email: string }, IdentityStatus>(),
  account_confirm_deletion: command<{ owner: string; code: string }, null>(),
  account_confirm_email: command<{ owner: string; email: string; code: string }, IdentityStatus>(),
  account_deletion_code: command<{ owner: string }, null>(),
  account_deletion_status: command<NoArgs, DeletionStatus | null>(),
  account_dismiss_deletion: command<NoArgs, null>(),
  account_identity_status: command<{ owner: string }, IdentityStatus>(),
  account_link_identity: command<{ owner: string; provider: string }, null>(),
  /** The account whose history this desktop keeps, as UUID text; null when none. */
  account_local_history_owner: command<NoArgs, string | null>(),
  /** When the pending browser sign-in expires (Unix seconds); null when none is pending. */
  account_login_status: command<NoArgs, number | null>(),
  account_logout: command<NoArgs, null>(),
  account_me: command<NoArgs, AccountRecord>(),
  account_send_otp: command<{ email: string; locale?: string }, null>(),
  /** The signed-in user's id. */
  account_session: command<NoArgs, string>(),
  account_sign_in: command<{ provider: string }, null>(),
  account_update_email_locale: command<{ owner: string; locale: string }, PlatformDocument>(),
  account_verify_otp: command<{ email: string; code: string }, AccountUser>(),
  // Project context and presets (context)
  /** Replies with the file's bytes. */
  context_file_read: command<{ id: string }, ArrayBuffer>(),
  context_files_pick: command<{ extensions: string[] }, PickedFile[]>(),
  context_preset_add_material: command<Upload, ProjectContextSummary>(),
  context_preset_apply: command<{ presetId: string; targetContextId: string }, ProjectContextSummary>(),
  context_preset_create_empty: command<{ name: string }, ContextPresetSummary[]>(),
  context_preset_delete: command<{ presetId: string }, ContextPresetSummary[]>(),
  context_preset_duplicate: command<{ presetId: string; sourceContextId?: string }, ContextPresetSummary[]>(),
  context_preset_remove_material: command<{ presetId: string; materialId: string }, ProjectContextSummary>(),
  context_preset_rename: command<{ presetId: string; name: string }, ContextPresetSummary[]>(),
  context_preset_save_current: command<{ sourceContextId: string }, ProjectContextSummary>(),
  context_preset_set_instructions: command<{ presetId: string; customInstructions: string }, ProjectContextSummary>(),
  context_preset_set_job: command<{ presetId: string; job: JobPosting }, ProjectContextSummary>(),
  context_preset_set_language: command<{ presetId: string; language: string }, ProjectContextSummary>(),
  context_preset_set_mode: command<{ presetId: string; mode: ContextMode }, ProjectContextSummary>(),
  context_preset_set_response_length: command<{ presetId: string; responseLength: ResponseLength }, ProjectContextSummary>(),
  context_presets_list: command<NoArgs, ContextPresetSummary[]>(),
  job_import: command<{ link: string; labels: JobLabels }, ImportedJob>(),
  project_context_add_material: command<Upload, ProjectContextSummary>(),
  project_context_clone: command<{ sourceProjectId: string; targetProjectId: string }, ProjectContextSummary>(),
  project_context_detach_preset: command<{ projectId: string; presetId: string }, ProjectContextSummary>(),
  project_context_discard: command<{ projectIds: string[] }, null>(),
  project_context_remove_material: command<{ projectId: string; materialId: string }, ProjectContextSummary>(),
  project_context_set_instructions: command<{ projectId: string; customInstructions: string }, ProjectContextSummary>(),
  project_context_set_job: command<{ projectId: string; job: JobPosting }, ProjectContextSummary>(),
  project_context_set_language: command<{ projectId: string; language: string }, ProjectContextSummary>(),
  project_context_set_mode: command<{ projectId: string; mode: ContextMode }, ProjectContextSummary>(),
  project_context_set_response_length: command<{ projectId: string; responseLength: ResponseLength }, ProjectContextSummary>(),
  project_context_status: command<{ projectId: string }, ProjectContextSummary>(),
  // Listen (voice)
  voice_demo_cancel: command<NoArgs, null>(),
  voice_demo_catalog: command<{ owner: string }, DemoCatalog>(),
  voice_demo_play: command<{ sessionId: string }, null>(),
  voice_demo_prepare: command<{ owner: string; projectId: string }, { scenarios: DemoScenario[] }>(),
  voice_finish_current_answer: command<NoArgs, VoiceStatus>(),
  voice_start: command<{ owner: string | null; projectId: string; sessionHistory: SessionHistoryTurn[]; demoScenarioId?: string }, VoiceStatus>(),
  voice_status: command<NoArgs, VoiceStatus>(),
  voice_stop: command<NoArgs, VoiceStatus>(),
  // Cloud actions (cloud_actions)
  cloud_action_cancel: command<{ id: string; owner: string }, ActionCancelReply>(),
  cloud_action_get: command<{ id: string; owner: string }, ActionSnapshot>(),
  cloud_action_start: command<{ request: ActionRequest; owner: string; onProgress: Channel<ActionProgress> }, ActionSnapshot>(),
  cloud_voice_acknowledge: command<{ owner: string; id: string }, null>(),
  cloud_voice_pending: command<{ owner: string }, VoiceAnswer[]>(),
  // Own provider keys and routing (ai)
  ai_routing_save: command<{ group: string; profileId: string; revision: number }, PlatformDocument>(),
  ai_routing_settings: command<NoArgs, PlatformDocument>(),
  byok_list_models: command<{ provider: AiProvider }, { id: string }[]>(),
  byok_remove_api_key: command<{ provider: AiProvider }, ByokSettingsSummary>(),
  byok_save_api_base_url: command<{ provider: AiProvider; apiBaseUrl: string }, ByokSettingsSummary>(),
  byok_save_api_key: command<{ provider: AiProvider; apiKey: string }, ByokSettingsSummary>(),
  byok_select_model: command<{ provider: AiProvider; model: string }, ByokSettingsSummary>(),
  byok_select_provider: command<{ provider: AiProvider }, ByokSettingsSummary>(),
  byok_select_reasoning_effort: command<{ provider: AiProvider; model: string; reasoningEffort: string }, ByokSettingsSummary>(),
  byok_settings: command<NoArgs, ByokSettingsSummary>(),
  // Capture answers (autopilot)
  autopilot_answer_capture: command<
    { onProgress: Channel<CaptureProgress>; captureId: string; projectId: string; sessionHistory: SessionHistoryTurn[] },
    CaptureBatch
  >(),
  /** Whether an analysis was running and is now asked to stop. */
  autopilot_cancel_analysis: command<NoArgs, boolean>(),
  autopilot_capture_content: command<{ captureMode: CaptureMode; captureWindow: CaptureWindow }, CapturedContent>(),
  /** Replies with the text of the cloud action's request. */
  autopilot_cloud_input: command<{ captureId: string; projectId: string; sessionHistory: SessionHistoryTurn[] }, string>(),
  autopilot_cloud_result: command<{ captureId: string; generationMs?: number | null; result: string; source: AnalysisSource }, CaptureBatch>(),
  autopilot_prepare: command<{ projectId: string }, AutopilotStatus>(),
  autopilot_regenerate_answer: command<
    { projectId: string; questions: string[]; sessionHistory: SessionHistoryTurn[]; onProgress: Channel<CaptureProgress> },
    CaptureBatch
  >(),
  /** Replies with the text of the cloud action's request. */
  autopilot_regeneration_input: command<{ projectId: string; questions: string[]; sessionHistory: SessionHistoryTurn[] }, string>(),
  autopilot_status: command<NoArgs, AutopilotStatus>(),
  // Windows, tray and onboarding (windows)
  account_open_billing: actionCommand<BillingArgs, BillingReplies>(),
  debug_reset_onboarding: command<NoArgs, null>(),
  debug_store_review_present: command<NoArgs, null>(),
  /** Whether the window itself fades (false: the page animates its opacity). */
  fade_workspace_window: command<{ visible: boolean; durationMs: number }, boolean>(),
  get_workspace_focus_mode: command<NoArgs, boolean>(),
  onboarding_complete: command<NoArgs, OnboardingProgress>(),
  onboarding_navigate: command<{ step: number; deferred: boolean }, OnboardingProgress>(),
  onboarding_open_permission: command<{ permission: Permission }, null>(),
  onboarding_permissions: command<NoArgs, PermissionReply>(),
  onboarding_progress: command<NoArgs, OnboardingProgress>(),
  onboarding_request_permission: command<{ permission: Permission }, null>(),
  open_about_window: command<NoArgs, null>(),
  open_account_settings_window: command<NoArgs, null>(),
  open_pro_window: command<{ owner: string; reason: ProReason }, null>(),
  open_settings_window: command<NoArgs, null>(),
  present_auxiliary_window: command<NoArgs, null>(),
  /** Whether this call presented the workspace for the first time. */
  present_workspace_window: command<NoArgs, boolean>(),
  pro_dialog_closed: command<{ restore: boolean }, null>(),
  reveal_auxiliary_window: command<NoArgs, null>(),
  reveal_workspace_window: command<NoArgs, null>(),
  set_workspace_focus_appearance: command<{ blur: boolean }, null>(),
  /** Replies with the geometry of the mode the window left. */
  set_workspace_focus_mode: command<{ active: boolean; geometry: WindowGeometry; blur: boolean }, WindowGeometry>(),
  set_workspace_focus_theme: command<{ dark: boolean }, null>(),
  set_workspace_menu_authenticated: command<{ authenticated: boolean }, null>(),
  store_review_record_session: command<NoArgs, ReviewStatus>(),
  store_review_request: command<NoArgs, ReviewOutcome>(),
  store_review_status: command<NoArgs, ReviewStatus>(),
  take_pro_request: command<NoArgs, ProRequest | null>(),
  /** Whether the workspace is pinned now. */
  toggle_workspace_pin: command<NoArgs, boolean>(),
  toggle_workspace_window: command<NoArgs, null>(),
} as const;

export type CommandName = keyof typeof commands;
export type ArgsOf<N extends CommandName> = (typeof commands)[N] extends CommandSpec<infer A, unknown> ? A : never;
export type ReplyOf<N extends CommandName> = (typeof commands)[N] extends CommandSpec<unknown, infer R> ? R : never;
/** The commands whose reply depends on their action. */
export type ActionCommandName = { [N in CommandName]: (typeof commands)[N] extends { replies: unknown } ? N : never }[CommandName];
/** The reply to a call with `Args`: for a command whose reply depends on its action, the reply of
 * the action called. */
export type ReplyTo<N extends CommandName, Args> = (typeof commands)[N] extends { replies: infer R }
  ? Args extends { action: infer K extends keyof R }
    ? R[K]
    : ReplyOf<N>
  : ReplyOf<N>;

/** The command names, for the comparison with the program's table. */
export const commandNames = Object.keys(commands) as CommandName[];
