// The toasts Listen shows while it runs and when it ends: the five-minute notice before the session
// limit (once per session), the warning that no system audio has arrived yet (once per active
// period, gone when the warning clears), its failures, and the notice that it stopped.
import type { TFunction } from "i18next";

import { modeToast, type ModeToastController } from "../../controls/modeToast";
import type { ListenStatus } from "./listenController";

export const LIMIT_NOTICE_LEAD_MS = 300_000;
export const LIMIT_NOTICE_MS = 5_000;
export const SILENT_WARNING_MS = 12_000;
export const SYSTEM_AUDIO_SILENT = "SYSTEM_AUDIO_SILENT";

export interface NoticeTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

const pageTimers: NoticeTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export interface ListenNoticeOptions {
  t: TFunction;
  /** Shows a Listen failure as the workspace shows failures (toast or permission prompt). */
  showError: (error: string) => void;
  toasts?: ModeToastController;
  timers?: NoticeTimers;
}

export class ListenNotices {
  readonly #options: Required<ListenNoticeOptions>;
  #limitTimer: unknown = null;
  #limitFor: string | null = null;
  #limitShownFor = new Set<string>();
  #warnedThisPeriod = false;
  #warningShown = false;
  #lastError: string | null = null;

  constructor(options: ListenNoticeOptions) {
    this.#options = { toasts: modeToast, timers: pageTimers, ...options };
  }

  /** Follows a new status; `demoRunning` silences the limit notice and the failures. */
  update(status: ListenStatus, demoRunning: boolean): void {
    this.#followLimit(status, demoRunning);
    this.#followWarning(status);
    this.#followError(status, demoRunning);
  }

  #followLimit(status: ListenStatus, demoRunning: boolean): void {
    const session = status.sessionId;
    const due = status.active && !demoRunning && !status.demoScenarioId && session !== null && status.listenDeadlineAtMs !== null && !this.#limitShownFor.has(session);
    if (!due) return this.#clearLimit();
    const key = `${session}@${status.listenDeadlineAtMs}`;
    if (this.#limitFor === key) return;
    this.#clearLimit();
    this.#limitFor = key;
    const { timers, toasts, t } = this.#options;
    const show = () => {
      this.#limitTimer = null;
      this.#limitShownFor.add(session);
      toasts.show("listen", { content: { type: "message", message: t("rezadovi.voice.limitSoon") }, durationMs: LIMIT_NOTICE_MS });
    };
    const wait = status.listenDeadlineAtMs! - LIMIT_NOTICE_LEAD_MS - timers.now();
    if (wait <= 0) show();
    else this.#limitTimer = timers.setTimeout(show, wait);
  }

  #clearLimit(): void {
    if (this.#limitTimer !== null) this.#options.timers.clearTimeout(this.#limitTimer);
    this.#limitTimer = null;
    this.#limitFor = null;
  }

  #followWarning(status: ListenStatus): void {
    const { toasts, t } = this.#options;
    if (!status.active) this.#warnedThisPeriod = false;
    const silent = status.active && status.warning === SYSTEM_AUDIO_SILENT;
    if (silent && !this.#warnedThisPeriod) {
      this.#warnedThisPeriod = true;
      this.#warningShown = true;
      toasts.show("listenWarning", { content: { type: "message", message: t("rezadovi.voice.systemAudioSilent") }, durationMs: SILENT_WARNING_MS });
    } else if (!silent && this.#warningShown) {
      this.#warningShown = false;
      toasts.hide("listenWarning");
    }
  }

  #followError(status: ListenStatus, demoRunning: boolean): void {
    const error = status.phase === "error" ? status.error || "" : null;
    if (error === this.#lastError) return;
    this.#lastError = error;
    if (error === null || demoRunning || status.demoScenarioId) return;
    this.#options.showError(error);
  }

  /** The "listen" toast goes, e.g. when the user stops Listen. */
  hideListenToast(): void {
    this.#options.toasts.hide("listen");
  }

  /** Listen ended; the stop notice is left out when the user switched sessions, during a demo and
   * after a failure. */
  ended(status: ListenStatus, quiet: boolean): void {
    const { toasts, t } = this.#options;
    toasts.hide("listen");
    if (quiet || status.phase === "error") return;
    const message = status.stopReason === "silence" ? t("rezadovi.voice.stoppedSilence") : t("rezadovi.voice.stopped");
    toasts.show("listen", { content: { type: "message", message } });
  }

  dispose(): void {
    this.#clearLimit();
  }
}
