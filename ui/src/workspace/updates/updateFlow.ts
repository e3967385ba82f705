// The application's update flow: periodic checks, the download of an available update (on its own
// when automatic download is on, else when asked), and the restart into a downloaded update. The
// flow publishes every state it reaches; the workspace shows it in the toolbar and the Settings
// window's update row follows it through window events.
import type { DownloadEvent, UpdateCheckResult } from "../../shared/commands";
import type { UpdateStatus, UpdateStatusName } from "../../shared/events";

export type { DownloadEvent, UpdateCheckResult } from "../../shared/commands";

export type UpdateState = UpdateStatus;
export type FailureSource = "check" | "download" | "install";
export type RestartBlocker = "listen" | "analysis" | null;

export const FIRST_CHECK_DELAY_MS = 12_000;
export const CHECK_INTERVAL_MS = 14_400_000;

export const CHECK_FAILED = "Could not check for a Kestro update";
export const DOWNLOAD_FAILED = "Could not download the Kestro update";
export const INSTALL_FAILED = "Could not install the Kestro update";

export interface UpdateFlowDeps {
  checkForUpdate(): Promise<UpdateCheckResult>;
  /** Downloads the update, reporting progress to `onEvent`; resolves to the downloaded version. */
  downloadUpdate(onEvent: (event: DownloadEvent) => void): Promise<string | null | undefined>;
  restartToUpdate(): Promise<void>;
  publish(state: UpdateState): void;
  track(event: string, properties: Record<string, string | null>): void;
  logError(message: string, error: unknown): void;
  autoDownload(): boolean;
  /** Asks the user to restart now; resolves to whether the restart may go ahead. */
  confirmRestart(): Promise<boolean>;
  /** Stops what the restart would interrupt and saves what is pending. */
  prepareForRestart(): Promise<void>;
}

export interface UpdateActionResult {
  failure: FailureSource | null;
  state: UpdateState | null;
}

/** The states kept as the flow's "main" state; the others are only published. */
type MainStatus = Extract<UpdateStatusName, "hidden" | "available" | "downloading" | "ready" | "error">;
const KNOWS_VERSION: readonly UpdateStatusName[] = ["available", "ready", "error"];

export class UpdateFlow {
  readonly #deps: UpdateFlowDeps;
  #main: UpdateState | null = null;
  #published: UpdateState | null = null;
  #failure: FailureSource | null = null;
  #checking = false;
  #downloading = false;
  #installing = false;
  #userStartedDownload = false;
  #tracked = new Set<string>();
  #subscribers = new Set<() => void>();

  constructor(deps: UpdateFlowDeps) {
    this.#deps = deps;
  }

  subscribe = (subscriber: () => void): (() => void) => {
    this.#subscribers.add(subscriber);
    return () => this.#subscribers.delete(subscriber);
  };

  /** The last main state: hidden, available, downloading, ready or error; null before any. */
  get state(): UpdateState | null {
    return this.#main;
  }

  /** The state last published, which may also be checking, up to date or disabled. */
  get status(): UpdateState | null {
    return this.#published;
  }

  get userStartedDownload(): boolean {
    return this.#userStartedDownload;
  }

  /** Publishes the current main state again. */
  republish(): void {
    this.#publish(this.#main ?? { status: "hidden", version: null, progress: null });
  }

  check = async (userInitiated: boolean): Promise<void> => {
    if (this.#downloading) {
      // A check would only find the update being downloaded; a user who asked sees the download.
      if (userInitiated) this.republish();
      return;
    }
    if (this.#checking || this.#installing) return;
    this.#checking = true;
    if (userInitiated) this.#publish({ status: "checking", version: this.#main?.version ?? null, progress: null });
    let result: UpdateCheckResult;
    try {
      result = await this.#deps.checkForUpdate();
    } catch (error) {
      this.#checking = false;
      this.#deps.logError(CHECK_FAILED, error);
      const known = this.#main && KNOWS_VERSION.includes(this.#main.status) ? this.#main : null;
      this.#track("check_failed", known?.version ?? null);
      if (!userInitiated && known) return;
      const shownWithVersion = this.#main?.status === "error" && this.#main.version !== null;
      if (!shownWithVersion) this.#failure = "check";
      this.#setMain("error", known?.version ?? null);
      return;
    }
    this.#checking = false;
    if (result.status !== "available" || !result.update) {
      this.#main = { status: "hidden", version: null, progress: null };
      const shown = result.status === "available" ? "upToDate" : result.status;
      this.#publish(userInitiated ? { status: shown, version: null, progress: null } : this.#main);
      return;
    }
    const { version, downloaded } = result.update;
    this.#track("available", version);
    if (downloaded) {
      this.#setMain("ready", version);
      return;
    }
    this.#setMain("available", version);
    if (this.#deps.autoDownload()) await this.download();
  };

  /** Downloads the available update; one download at a time. */
  download = async (): Promise<void> => {
    if (this.#downloading) return;
    this.#downloading = true;
    const version = this.#main?.version ?? null;
    this.#setMain("downloading", version, null);
    let length: number | null = null;
    let received = 0;
    const onEvent = (message: DownloadEvent) => {
      if (message.event === "Started") {
        const total = message.data?.contentLength;
        length = typeof total === "number" && total > 0 ? total : null;
        received = 0;
        if (this.#downloading) this.#setMain("downloading", version, length === null ? null : 0);
      } else if (message.event === "Progress") {
        received += message.data.chunkLength;
        if (length !== null && this.#downloading) this.#setMain("downloading", version, Math.min(100, Math.round((received / length) * 100)));
      }
    };
    try {
      const downloaded = await this.#deps.downloadUpdate(onEvent);
      this.#downloading = false;
      const ready = downloaded || version;
      this.#setMain("ready", ready);
      this.#track("downloaded", ready);
    } catch (error) {
      this.#downloading = false;
      this.#deps.logError(DOWNLOAD_FAILED, error);
      this.#track("download_failed", version);
      this.#failure = "download";
      this.#setMain("error", version);
    }
  };

  /** Starts the download of an "available" update, as automatic download does. */
  downloadIfAvailable(): void {
    if (this.#main?.status === "available") void this.download();
  }

  /** The toolbar's, the Settings window's and the update-required screen's action. */
  runUpdateAction = async (): Promise<UpdateActionResult> => {
    if (this.#checking || this.#installing) return this.#result();
    this.#userStartedDownload = true;
    if (this.#main?.status === "error") {
      const from = this.#failure;
      await this.check(false);
      // The check has changed the state this method read before it.
      const after = (this.#main as UpdateState | null)?.status;
      if (after === "available") {
        await this.download();
        return this.#result();
      }
      if (after !== "ready" || from !== "install") return this.#result();
    } else if (this.#main?.status === "available") {
      await this.download();
      return this.#result();
    }
    if (this.#main?.status === "ready") await this.#install();
    return this.#result();
  };

  async #install(): Promise<void> {
    this.#installing = true;
    try {
      if (!(await this.#deps.confirmRestart())) return;
      const version = this.#main?.version ?? null;
      this.#track("install_started", version);
      try {
        await this.#deps.prepareForRestart();
        await this.#deps.restartToUpdate();
      } catch (error) {
        this.#deps.logError(INSTALL_FAILED, error);
        this.#track("install_failed", version);
        this.#failure = "install";
        this.#setMain("error", version);
      }
    } finally {
      this.#installing = false;
    }
  }

  #result(): UpdateActionResult {
    return { failure: this.#main?.status === "error" ? this.#failure : null, state: this.#main };
  }

  #setMain(status: MainStatus, version: string | null, progress: number | null = null): void {
    this.#main = { status, version, progress };
    this.#publish(this.#main);
  }

  #publish(state: UpdateState): void {
    this.#published = state;
    this.#deps.publish(state);
    for (const subscriber of [...this.#subscribers]) subscriber();
  }

  #track(phase: string, version: string | null): void {
    const key = `${phase}\n${version ?? ""}`;
    if (this.#tracked.has(key)) return;
    this.#tracked.add(key);
    this.#deps.track("app_update", { phase, version });
  }
}
