// The Listen controller of one workspace: it starts, stops and follows the program's listen session
// through the voice commands and events, and queues the answers that arrive until the workspace has
// written each into a session and acknowledged it. A small store without React, read through
// useSyncExternalStore; every outside effect (commands, events, owner, clock, analytics) comes in
// through `ListenDeps`, so tests drive it with a fake program.
import { ExternalStore } from "../../shared/externalStore";
import type { AnswerProgress, SessionHistoryTurn, VoiceAnswer, VoiceStatus } from "../../shared/commands";
import { invokeCommand, listen, type UnlistenFn } from "../../shared/ipc";
import { trackEvent, type AnalyticsProperties } from "../../shared/analytics";
import { requireSignedInOwner, LOGIN_CANCELLED } from "../account/signInDialog";
import { QUOTA_EXHAUSTED_EVENT, USAGE_CHANGED_EVENT } from "../capture/cloudOperation";

export type { AnswerProgress, CreditBudget, ListenLimit, ListenPhase, VoiceAnswer, VoiceStatus } from "../../shared/commands";

/** The voice status with the moment the running session will be stopped by its time limit. */
export interface ListenStatus extends VoiceStatus {
  listenDeadlineAtMs: number | null;
}

export interface ListenState {
  answer: VoiceAnswer | null;
  answerProgress: AnswerProgress | null;
  answeredQuestion: string | null;
  configurationLoaded: boolean;
  revision: number;
  status: ListenStatus;
  demoAnswer: VoiceAnswer | null;
  listenSuccesses: number;
}

export const initialListenStatus: ListenStatus = {
  active: false,
  aiConfigured: false,
  cloudConfigured: false,
  error: null,
  phase: "idle",
  sessionId: null,
  transcript: "",
  transcriptionBackend: "cloud",
  transcriptionConfigured: false,
  listenDeadlineAtMs: null,
};

export const initialListenState: ListenState = {
  answer: null,
  answerProgress: null,
  answeredQuestion: null,
  configurationLoaded: false,
  revision: 0,
  status: initialListenStatus,
  demoAnswer: null,
  listenSuccesses: 0,
};

/** Listen is running or starting. */
export function listenEngaged(status: VoiceStatus): boolean {
  return status.active || status.phase === "connecting";
}

const CREDIT_CODES: ReadonlySet<string> = new Set(["CREDITS_EXHAUSTED", "LISTEN_CREDIT_BALANCE_TOO_LOW"]);
const USAGE_INTERVAL_MS = 60_000;

export interface ListenDeps {
  invoke: typeof invokeCommand;
  listen: typeof listen;
  /** The signed-in owner, asking the user to sign in when nobody is; rejects with "LOGIN_CANCELLED". */
  requireOwner: (signal: AbortSignal) => Promise<string>;
  /** The signed-in user's id when the workspace knows it. */
  knownOwner: () => string | null;
  track: (event: string, properties: AnalyticsProperties) => void;
  randomId: () => string;
  now: () => number;
  setInterval: (callback: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
  dispatch: (event: Event) => void;
  /** The text of a failure, for the status's error. */
  failureText: (failure: unknown) => string;
}

function textOf(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object") {
    const { code, message } = failure as { code?: unknown; message?: unknown };
    if (typeof code === "string") return code;
    if (typeof message === "string") return message;
  }
  return String(failure);
}

export const programListenDeps: ListenDeps = {
  invoke: invokeCommand,
  listen,
  requireOwner: (signal) => requireSignedInOwner(signal, "session"),
  knownOwner: () => null,
  track: trackEvent,
  randomId: () => crypto.randomUUID(),
  now: () => Date.now(),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
  dispatch: (event) => window.dispatchEvent(event),
  failureText: textOf,
};

type Operation = "start" | "stop" | "finish";

function isRecord(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === "object";
}

export class ListenController extends ExternalStore<ListenState> {
  readonly #deps: ListenDeps;
  #mounted = false;
  #unlisten: Promise<UnlistenFn>[] = [];
  #operation: Operation | null = null;
  #stopping: Promise<void> | null = null;
  #stopGeneration = 0;
  #accountGeneration = 0;
  #owner: string | null = null;
  #queue: VoiceAnswer[] = [];
  #queued = new Set<string>();
  #signIn: AbortController | null = null;
  #localKey = "";
  #liveAnswers = 0;
  #demo = false;
  #usageTimer: unknown = null;

  constructor(deps: Partial<ListenDeps> = {}) {
    super(initialListenState);
    this.#deps = { ...programListenDeps, ...deps };
  }

  #set(patch: Partial<ListenState>): void {
    this.publish({ ...this.state, ...patch });
  }

  /** Follows the program's events, reads the status and recovers the answers a crash left behind.
   * The returned function ends it; a running session keeps running in the program. */
  mount(): () => void {
    this.#mounted = true;
    const { listen: on } = this.#deps;
    this.#unlisten = [
      on("voice-status-changed", (event) => this.#applyStatus(event.payload)),
      on("voice-answer", (event) => this.#takeAnswer(event.payload, false)),
      on("voice-answer-progress", (event) => this.#takeProgress(event.payload)),
      on("account-changed", () => this.#accountChanged()),
    ];
    void this.#deps.invoke("voice_status").then(
      (status) => {
        this.#applyStatus(status);
        this.#set({ configurationLoaded: true });
        if (this.state.status.cloudConfigured) void this.#recover(this.#deps.knownOwner());
      },
      (failure: unknown) => {
        if (!this.#mounted) return;
        this.#set({ configurationLoaded: true, status: { ...this.state.status, phase: "error", error: this.#deps.failureText(failure) } });
      },
    );
    return () => this.#unmount();
  }

  #unmount(): void {
    this.#mounted = false;
    this.#signIn?.abort();
    this.#signIn = null;
    this.#stopUsageTimer();
    for (const stop of this.#unlisten) void stop.then((fn) => fn()).catch(() => {});
    this.#unlisten = [];
  }

  // ---- Status

  #applyStatus(status: VoiceStatus, force = false): void {
    if (!this.#mounted || !isRecord(status)) return;
    if (this.#stopping && !force) return;
    const remaining = status.listenLimit?.remainingMs;
    const listenDeadlineAtMs = status.active && typeof remaining === "number" && Number.isFinite(remaining) ? this.#deps.now() + Math.max(0, remaining) : null;
    const answering = status.phase === "answering";
    const previous = this.state.status;
    this.#set({
      status: { ...status, transcript: status.transcript ?? "", listenDeadlineAtMs },
      ...(answering ? {} : { answerProgress: null, answeredQuestion: null }),
    });
    this.#noteUsage(previous, this.state.status);
  }

  #reset(patch: Partial<ListenStatus> = {}): void {
    const status: ListenStatus = {
      ...this.state.status,
      active: false,
      error: null,
      stopReason: null,
      warning: null,
      creditBudget: null,
      listenLimit: null,
      listenDeadlineAtMs: null,
      sessionId: null,
      transcript: "",
      phase: "idle",
      ...patch,
    };
    this.#set({ status, answerProgress: null, answeredQuestion: null });
  }

  /** For a cloud session that is not a demo: credit failures open the plans, and the balance is
   * re-read after every change and every minute while Listen runs. */
  #noteUsage(previous: ListenStatus, status: ListenStatus): void {
    if (status.active && this.#usageTimer === null) {
      this.#usageTimer = this.#deps.setInterval(() => {
        if (this.state.status.cloudConfigured && !this.#demo) this.#deps.dispatch(new Event(USAGE_CHANGED_EVENT));
      }, USAGE_INTERVAL_MS);
    } else if (!status.active) this.#stopUsageTimer();
    if (!status.cloudConfigured || this.#demo || status.demoScenarioId || previous === status) return;
    const owner = this.#owner;
    if (status.error && owner && CREDIT_CODES.has(status.error)) {
      this.#deps.dispatch(new CustomEvent(QUOTA_EXHAUSTED_EVENT, { detail: { owner, id: status.sessionId ?? this.#localKey, reason: "credits" } }));
    }
    this.#deps.dispatch(new Event(USAGE_CHANGED_EVENT));
  }

  #stopUsageTimer(): void {
    if (this.#usageTimer !== null) this.#deps.clearInterval(this.#usageTimer);
    this.#usageTimer = null;
  }

  // ---- Answers

  #takeProgress(progress: AnswerProgress): void {
    if (this.#stopping || !isRecord(progress)) return;
    const { status } = this.state;
    if (progress.sessionId !== status.sessionId || status.phase !== "answering") return;
    this.#set({ answerProgress: progress });
  }

  #takeAnswer(answer: VoiceAnswer, recovered: boolean): void {
    if (!this.#mounted || !isRecord(answer) || !isRecord(answer.batch)) return;
    if (answer.owner && this.#owner && answer.owner !== this.#owner) return;
    const batch = answer.owner ? { ...answer.batch, cloudAction: { id: answer.batch.captureId, owner: answer.owner } } : answer.batch;
    const taken: VoiceAnswer = { ...answer, batch, recovered };
    if (answer.demoScenarioId) this.#set({ demoAnswer: taken });
    if (!recovered) {
      if (answer.sessionId !== this.state.status.sessionId) return;
      this.#liveAnswers += 1;
    }
    const id = batch.captureId;
    if (this.#queued.has(id)) return;
    this.#queued.add(id);
    this.#queue.push(taken);
    const answering = this.state.status.phase === "answering";
    const patch: Partial<ListenState> = { answerProgress: null };
    if (answering) patch.answeredQuestion = answer.recognizedText;
    if (!this.state.answer) {
      patch.answer = this.#queue[0];
      patch.revision = this.state.revision + 1;
    }
    this.#set(patch);
  }

  async #recover(knownOwner: string | null): Promise<void> {
    const generation = this.#accountGeneration;
    try {
      const owner = knownOwner ?? (await this.#deps.invoke("account_me")).profile.user_id;
      if (generation !== this.#accountGeneration || !this.#mounted) return;
      this.#owner = owner;
      const pending = await this.#deps.invoke("cloud_voice_pending", { owner });
      if (generation !== this.#accountGeneration) return;
      for (const answer of Array.isArray(pending) ? pending : []) this.#takeAnswer(answer, true);
    } catch (failure) {
      if (this.#deps.failureText(failure) !== "AUTH_REQUIRED") console.warn("Voice recovery remains pending", failure);
    }
  }

  #accountChanged(): void {
    this.#accountGeneration += 1;
    this.#owner = null;
    this.#queue = [];
    this.#queued.clear();
    this.#set({ demoAnswer: null, answer: null, revision: this.state.revision + (this.state.answer ? 1 : 0) });
    if (this.state.status.cloudConfigured) void this.#recover(null);
  }

  /** The workspace has written the answer into a session: its pending marker goes, and the next
   * queued answer becomes current. */
  async acknowledgeAnswer(id: string): Promise<void> {
    const answer = this.#queue.find((entry) => entry.batch.captureId === id);
    if (!answer) return;
    if (answer.owner) await this.#deps.invoke("cloud_voice_acknowledge", { owner: answer.owner, id });
    const index = this.#queue.indexOf(answer);
    if (index < 0) return;
    this.#queue.splice(index, 1);
    this.#queued.delete(id);
    this.#set({ answer: this.#queue[0] ?? null, revision: this.state.revision + 1 });
  }

  // ---- Start, stop, finish

  #track(phase: string): void {
    this.#deps.track("mode_operation", { mode: this.#demo ? "listen_demo" : "listen", phase });
  }

  async start(projectId: string, sessionHistory: SessionHistoryTurn[], demoScenarioId: string | null = null): Promise<void> {
    if (this.#stopping) {
      const generation = this.#stopGeneration;
      this.#set({ status: { ...this.state.status, phase: "connecting" } });
      await this.#stopping.catch(() => {});
      if (!this.#mounted || generation !== this.#stopGeneration) return;
    }
    if (this.#operation !== null) {
      if (this.state.status.phase === "connecting" && !this.state.status.active) this.#reset();
      return;
    }
    this.#operation = "start";
    const stopGeneration = this.#stopGeneration;
    const stopped = () => stopGeneration !== this.#stopGeneration || !this.#mounted;
    this.#localKey = this.#deps.randomId();
    this.#demo = demoScenarioId !== null;
    this.#track("started");
    this.#liveAnswers = 0;
    if (this.#demo) this.#set({ demoAnswer: null });
    this.#set({
      status: {
        ...this.state.status,
        error: null,
        stopReason: null,
        creditBudget: null,
        listenLimit: null,
        listenDeadlineAtMs: null,
        transcript: "",
        phase: "connecting",
        demoScenarioId,
      },
    });
    try {
      let owner: string | null = null;
      if (this.state.status.cloudConfigured) {
        const signIn = new AbortController();
        this.#signIn = signIn;
        owner = await this.#deps.requireOwner(signIn.signal);
        if (this.#signIn === signIn) this.#signIn = null;
        if (stopped()) throw LOGIN_CANCELLED;
        if (owner !== this.#owner) {
          this.#owner = owner;
          await this.#recover(owner);
        }
        if (stopped()) throw LOGIN_CANCELLED;
      }
      const args = { owner, projectId, sessionHistory, ...(demoScenarioId !== null ? { demoScenarioId } : {}) };
      const reply = await this.#deps.invoke("voice_start", args);
      if (stopped()) return;
      const current = this.state.status;
      const keepCurrent = isRecord(reply) && current.sessionId !== null && current.sessionId === reply.sessionId && current.listenDeadlineAtMs !== null && !reply.listenLimit;
      if (!keepCurrent) this.#applyStatus(reply);
    } catch (failure) {
      const text = this.#deps.failureText(failure);
      const cancelled = text === LOGIN_CANCELLED || stopped() || this.#stopping !== null;
      this.#track(cancelled ? "cancelled" : "failed");
      if (!cancelled) this.#set({ status: { ...this.state.status, active: false, error: text, phase: "error", sessionId: null } });
      else if (!stopped() && this.#mounted) this.#reset();
    } finally {
      if (this.#operation === "start") this.#operation = null;
    }
  }

  /** Stops Listen at once: the view shows idle before the program replies, and statuses that arrive
   * meanwhile are ignored. */
  stop(): Promise<void> {
    this.#stopGeneration += 1;
    this.#track("stop_requested");
    if (this.#operation === "start") this.#track("cancelled");
    this.#signIn?.abort();
    this.#signIn = null;
    this.#reset();
    if (this.#stopping) return this.#stopping;
    this.#operation = "stop";
    const run = this.#finishWith("voice_stop");
    this.#stopping = run.finally(() => {
      this.#stopping = null;
      if (this.#operation === "stop") this.#operation = null;
    });
    return this.#stopping;
  }

  /** Stops listening but lets the answer being produced finish. */
  async finishCurrentAnswer(): Promise<void> {
    if (this.#operation !== null) return;
    this.#operation = "finish";
    this.#track("stop_requested");
    if (this.state.status.phase === "answering") this.#set({ status: { ...this.state.status, active: false } });
    else this.#reset();
    try {
      await this.#finishWith("voice_finish_current_answer");
    } finally {
      if (this.#operation === "finish") this.#operation = null;
    }
  }

  async #finishWith(name: "voice_stop" | "voice_finish_current_answer"): Promise<void> {
    const generation = this.#accountGeneration;
    try {
      const status = await this.#deps.invoke(name);
      if (generation !== this.#accountGeneration) return;
      this.#applyStatus(status, true);
      const failed = isRecord(status) && !!status.error;
      this.#track(failed ? "failed" : "succeeded");
      if (!failed && !this.#demo && this.#liveAnswers > 0) {
        this.#liveAnswers = 0;
        this.#set({ listenSuccesses: this.state.listenSuccesses + 1 });
      }
    } catch (failure) {
      this.#track("failed");
      if (this.#mounted) this.#set({ status: { ...this.state.status, phase: "error", error: this.#deps.failureText(failure) } });
    }
  }
}
