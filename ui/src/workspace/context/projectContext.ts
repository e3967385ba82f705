// The context editor of a session (its project): loads the context, saves edits in the background
// through a queue of operations that outlives a switch of session, routes edits to the linked
// preset, uploads and removes documents, applies and detaches presets, and prepares the AI context
// in the background. One editor per mounted panel; the registries of pending saves and of the
// editors' flushes are shared by the whole window, so that capture, Listen, regeneration and
// "New session" can wait for every edit to be saved first.
import { modeToast, toastMessageFromError, type ModeToastController } from "../../controls/modeToast";
import type { ContextMode, JobPosting, ProjectContextSummary, ResponseLength } from "../../shared/commands";
import { errorMessage } from "../../shared/failures";
import { i18n } from "../../shared/i18n";
import { errorCode, invokeCommand, uploadDocument } from "../../shared/ipc";
import { shortened, validateDocuments, type DocumentFile } from "./documents";

export type { ContextMode, JobPosting, ProjectContextSummary, ResponseLength };

export const DEFAULT_PRESET_ID = "preset-default";
export const AUTOSAVE_DELAY_MS = 700;
export const OPERATION_LIMIT_MS = 60_000;
export const SAVE_WAIT_LIMIT_MS = 15_000;
export const TOAST_ERROR_MS = 7_000;

export const SAVE_ELSEWHERE_FAILED = "Could not save the context of a session that is no longer open";
export const PREPARATION_FAILED = "Could not prepare AI project context in the background";
export const EXISTING_PREPARATION_FAILED = "Could not prepare existing AI project context";

const EMPTY_JOB: JobPosting = { link: "", description: "" };

/** The preset that edits go to: linked, not the built-in one, and not modified. */
export function editablePreset(summary: ProjectContextSummary | null): string | null {
  if (!summary?.presetId || summary.presetId === DEFAULT_PRESET_ID || summary.presetModified) return null;
  return summary.presetId;
}

/** A linked custom preset that differs from this context: the context is written back into it. */
export function needsWriteBack(summary: ProjectContextSummary | null): boolean {
  return !!summary?.presetId && summary.presetId !== DEFAULT_PRESET_ID && summary.presetModified;
}

/** The words of a failure for the user: a code through the failure texts, or the sentence itself. */
export function failureText(failure: unknown): string {
  const code = errorCode(failure);
  if (typeof code === "string") return errorMessage(code, i18n.t);
  return String(code ?? "");
}

function timedOut(what: string, limitMs: number): Error {
  return new Error(`${what} timed out after ${limitMs / 1000}s`);
}

/** `work`, or a failure "<what> timed out after <n>s" once `limitMs` have passed. */
export function withTimeLimit<T>(work: Promise<T>, limitMs: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(timedOut(what, limitMs)), limitMs);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

// ---- Window-wide registries

const flushes = new Map<string, Set<() => Promise<void>>>();
const pendingSaves = new Map<string, Promise<void>>();

function registerPendingSave(projectId: string, save: Promise<unknown>): void {
  const chained = Promise.all([pendingSaves.get(projectId), save.catch(() => {})]).then(() => {});
  pendingSaves.set(projectId, chained);
  void chained.then(() => {
    if (pendingSaves.get(projectId) === chained) pendingSaves.delete(projectId);
  });
}

function pendingSavesOf(projectId: string): Promise<void> {
  return pendingSaves.get(projectId) ?? Promise.resolve();
}

function savesOf(projectId: string): Promise<unknown> {
  const running = [...(flushes.get(projectId) ?? [])].map((flush) => flush());
  return Promise.all([...running, pendingSavesOf(projectId)]);
}

/** Runs every mounted editor's flush for the project and waits for its pending saves, at most 15 s. */
export function waitForProjectSaves(projectId: string): Promise<void> {
  return withTimeLimit(savesOf(projectId), SAVE_WAIT_LIMIT_MS, "Saving the session context").then(() => {});
}

/** The same for every project with a mounted editor or a pending save (before an update restart). */
export function waitForAllProjectSaves(): Promise<void> {
  const projects = new Set([...flushes.keys(), ...pendingSaves.keys()]);
  return withTimeLimit(Promise.all([...projects].map(savesOf)), SAVE_WAIT_LIMIT_MS, "Saving the session context").then(() => {});
}

// ---- AI context preparation

interface Preparation {
  revision: number;
  preparedRevision: number;
  running: Promise<void> | null;
}

const preparations = new Map<string, Preparation>();

function preparationOf(projectId: string): Preparation {
  let state = preparations.get(projectId);
  if (!state) {
    state = { revision: 0, preparedRevision: 0, running: null };
    preparations.set(projectId, state);
  }
  return state;
}

function runPreparation(projectId: string): Promise<void> {
  const state = preparationOf(projectId);
  state.running ??= (async () => {
    try {
      while (state.preparedRevision < state.revision) {
        const target = state.revision;
        await invokeCommand("autopilot_prepare", { projectId });
        state.preparedRevision = target;
      }
    } finally {
      state.running = null;
    }
  })();
  return state.running;
}

/** Prepares the AI context of a project with its latest changes; resolves once it is prepared. */
export function prepareProjectContext(projectId: string): Promise<void> {
  preparationOf(projectId).revision += 1;
  return runPreparation(projectId);
}

/** Asks for a preparation in the background; a failure is only logged. */
export function requestContextPreparation(projectId: string): void {
  prepareProjectContext(projectId).catch((error) => console.warn(PREPARATION_FAILED, error));
}

/** Forgets every registry entry: for tests, which share one page. */
export function resetContextRegistries(): void {
  flushes.clear();
  pendingSaves.clear();
  preparations.clear();
}

// ---- The editor

export interface ContextEditorState {
  summary: ProjectContextSummary | null;
  instructions: string;
  job: JobPosting;
  uploadingName: string | null;
  removingId: string | null;
  isApplyingPreset: boolean;
  isSaving: boolean;
  isChangingMode: boolean;
  error: string | null;
}

const INITIAL: ContextEditorState = {
  summary: null,
  instructions: "",
  job: EMPTY_JOB,
  uploadingName: null,
  removingId: null,
  isApplyingPreset: false,
  isSaving: false,
  isChangingMode: false,
  error: null,
};

interface Operation {
  projectId: string;
  generation: number;
  persistent: boolean;
  run: () => Promise<void>;
}

type Field = "mode" | "responseLength" | "language";

type FieldValues = { mode: ContextMode; responseLength: ResponseLength; language: string };

/** The commands that set one field, of a preset and of a project. */
const FIELD_SETTERS: {
  [F in Field]: {
    preset(presetId: string, value: FieldValues[F]): Promise<ProjectContextSummary>;
    project(projectId: string, value: FieldValues[F]): Promise<ProjectContextSummary>;
  };
} = {
  mode: {
    preset: (presetId, mode) => invokeCommand("context_preset_set_mode", { mode, presetId }),
    project: (projectId, mode) => invokeCommand("project_context_set_mode", { mode, projectId }),
  },
  responseLength: {
    preset: (presetId, responseLength) => invokeCommand("context_preset_set_response_length", { responseLength, presetId }),
    project: (projectId, responseLength) => invokeCommand("project_context_set_response_length", { responseLength, projectId }),
  },
  language: {
    preset: (presetId, language) => invokeCommand("context_preset_set_language", { language, presetId }),
    project: (projectId, language) => invokeCommand("project_context_set_language", { language, projectId }),
  },
};

function sameJob(a: JobPosting, b: JobPosting): boolean {
  return a.link === b.link && a.description === b.description;
}

function jobOf(summary: ProjectContextSummary): JobPosting {
  return summary.job ? { link: summary.job.link ?? "", description: summary.job.description ?? "" } : EMPTY_JOB;
}

function hasContent(summary: ProjectContextSummary): boolean {
  return !!summary.customInstructions?.trim() || summary.materials.length > 0 || !!summary.job?.description?.trim();
}

export class ContextEditor {
  readonly #toast: ModeToastController;
  #projectId: string | null = null;
  #generation = 0;
  #state: ContextEditorState = INITIAL;
  #listeners = new Set<() => void>();
  #savedInstructions = "";
  #savedJob: JobPosting = EMPTY_JOB;
  #loading: Promise<void> = Promise.resolve();
  #loadError: unknown = null;
  #lastError: unknown = null;
  #tail: Promise<void> = Promise.resolve();
  #timer: ReturnType<typeof setTimeout> | null = null;
  #savesRunning = 0;
  #flush = () => this.flushChanges();

  constructor(toast: ModeToastController = modeToast) {
    this.#toast = toast;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  getSnapshot = (): ContextEditorState => this.#state;

  #set(change: Partial<ContextEditorState>): void {
    this.#state = { ...this.#state, ...change };
    for (const listener of [...this.#listeners]) listener();
  }

  #shows(projectId: string, generation: number): boolean {
    return this.#projectId === projectId && this.#generation === generation;
  }

  /** Follows another project: the old one's unsaved texts are saved in the background. */
  setProject(projectId: string | null): void {
    if (projectId === this.#projectId) return;
    this.#leave();
    this.#projectId = projectId;
    this.#generation += 1;
    this.#loadError = null;
    this.#lastError = null;
    this.#savesRunning = 0;
    this.#savedInstructions = "";
    this.#savedJob = EMPTY_JOB;
    this.#set(INITIAL);
    if (projectId === null) {
      this.#loading = Promise.resolve();
      return;
    }
    let set = flushes.get(projectId);
    if (!set) flushes.set(projectId, (set = new Set()));
    set.add(this.#flush);
    this.#loading = this.#load(projectId, this.#generation);
  }

  /** Unmount: unsaved texts are saved in the background. */
  dispose(): void {
    this.setProject(null);
  }

  #leave(): void {
    const projectId = this.#projectId;
    if (projectId === null) return;
    this.#clearTimer();
    flushes.get(projectId)?.delete(this.#flush);
    if (flushes.get(projectId)?.size === 0) flushes.delete(projectId);
    if (!this.#state.summary) return;
    const preset = editablePreset(this.#state.summary);
    if (this.#state.instructions !== this.#savedInstructions) this.#queueInstructions(projectId, this.#state.instructions, preset);
    if (!sameJob(this.#state.job, this.#savedJob)) this.#queueJob(projectId, this.#state.job, preset);
  }

  async #load(projectId: string, generation: number): Promise<void> {
    try {
      await pendingSavesOf(projectId);
      const summary = await invokeCommand("project_context_status", { projectId });
      if (!this.#shows(projectId, generation)) return;
      this.#applyLoaded(summary);
      if (hasContent(summary)) prepareProjectContext(projectId).catch((error) => console.warn(EXISTING_PREPARATION_FAILED, error));
      if (needsWriteBack(summary)) {
        try {
          const saved = await invokeCommand("context_preset_save_current", { sourceContextId: projectId });
          if (this.#shows(projectId, generation)) this.#applySummary(saved);
        } catch (error) {
          if (this.#shows(projectId, generation)) this.#set({ error: failureText(error) });
        }
      }
    } catch (error) {
      if (!this.#shows(projectId, generation)) return;
      this.#loadError = error;
      this.#set({ error: failureText(error) });
    }
  }

  #applyLoaded(summary: ProjectContextSummary): void {
    this.#savedInstructions = summary.customInstructions ?? "";
    this.#savedJob = jobOf(summary);
    this.#applySummary(summary, { instructions: this.#savedInstructions, job: this.#savedJob });
  }

  #applySummary(summary: ProjectContextSummary, change: Partial<ContextEditorState> = {}): void {
    const previous = this.#state.summary;
    let next = summary;
    if (!summary.missingMaterials && previous?.missingMaterials?.length) {
      const present = new Set(summary.materials.map((material) => material.id));
      next = { ...summary, missingMaterials: previous.missingMaterials.filter((missing) => present.has(missing.id)) };
    }
    this.#set({ ...change, summary: next });
  }

  /** Applies a command's summary for `projectId` (when still shown), asks for a preparation and
   * writes a modified linked preset back. */
  async #afterChange(projectId: string, generation: number, summary: ProjectContextSummary): Promise<void> {
    if (this.#shows(projectId, generation)) this.#applySummary(summary);
    requestContextPreparation(projectId);
    if (!needsWriteBack(summary)) return;
    const saved = await invokeCommand("context_preset_save_current", { sourceContextId: projectId });
    if (this.#shows(projectId, generation)) this.#applySummary(saved);
  }

  #enqueue(projectId: string, persistent: boolean, run: () => Promise<void>): Promise<void> {
    const operation: Operation = { projectId, generation: this.#generation, persistent, run };
    const result = this.#tail.then(() => this.#runOperation(operation));
    this.#tail = result.catch(() => {});
    if (persistent) registerPendingSave(projectId, result);
    return result;
  }

  async #runOperation(operation: Operation): Promise<void> {
    if (!operation.persistent && !this.#shows(operation.projectId, operation.generation)) return;
    try {
      await withTimeLimit(operation.run(), OPERATION_LIMIT_MS, "A session context operation");
    } catch (error) {
      if (this.#projectId === operation.projectId) {
        this.#lastError = error;
        this.#set({ error: failureText(error) });
      } else if (operation.persistent) {
        console.warn(SAVE_ELSEWHERE_FAILED, error);
        const reason = toastMessageFromError(failureText(error), i18n.t("projects.context.uploadErrors.unreadable"), 100);
        this.#toast.show("session", {
          content: { type: "message", message: i18n.t("projects.context.saveFailed", { reason }) },
          tone: "error",
          durationMs: TOAST_ERROR_MS,
        });
      }
      throw error;
    }
  }

  #savingStarted(): void {
    this.#savesRunning += 1;
    this.#set({ isSaving: true, error: null });
  }

  #savingEnded(): void {
    this.#savesRunning -= 1;
    if (this.#savesRunning === 0) this.#set({ isSaving: false });
  }

  #queueInstructions(projectId: string, text: string, presetAtQueue: string | null): void {
    const generation = this.#generation;
    if (this.#shows(projectId, generation)) {
      this.#savedInstructions = text;
      this.#savingStarted();
    }
    void this.#enqueue(projectId, true, async () => {
      const presetId = this.#shows(projectId, generation) ? editablePreset(this.#state.summary) : presetAtQueue;
      try {
        const summary = presetId
          ? await invokeCommand("context_preset_set_instructions", { customInstructions: text, presetId })
          : await invokeCommand("project_context_set_instructions", { customInstructions: text, projectId });
        await this.#afterChange(projectId, generation, summary);
      } catch (error) {
        if (this.#shows(projectId, generation) && this.#savedInstructions === text) this.#savedInstructions = summaryText(this.#state.summary);
        throw error;
      }
    })
      .catch(() => {})
      .finally(() => {
        if (this.#generation === generation) this.#savingEnded();
      });
  }

  #queueJob(projectId: string, job: JobPosting, presetAtQueue: string | null): void {
    const generation = this.#generation;
    if (this.#shows(projectId, generation)) {
      this.#savedJob = job;
      this.#savingStarted();
    }
    void this.#enqueue(projectId, true, async () => {
      const presetId = this.#shows(projectId, generation) ? editablePreset(this.#state.summary) : presetAtQueue;
      try {
        const summary = presetId
          ? await invokeCommand("context_preset_set_job", { job, presetId })
          : await invokeCommand("project_context_set_job", { job, projectId });
        await this.#afterChange(projectId, generation, summary);
      } catch (error) {
        if (this.#shows(projectId, generation) && sameJob(this.#savedJob, job)) this.#savedJob = this.#state.summary ? jobOf(this.#state.summary) : EMPTY_JOB;
        throw error;
      }
    })
      .catch(() => {})
      .finally(() => {
        if (this.#generation === generation) this.#savingEnded();
      });
  }

  #clearTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #scheduleSave(): void {
    this.#clearTimer();
    const { summary, instructions, job } = this.#state;
    if (!summary || (instructions === this.#savedInstructions && sameJob(job, this.#savedJob))) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.flushChanges().catch(() => {});
    }, AUTOSAVE_DELAY_MS);
  }

  setInstructions = (text: string): void => {
    this.#set({ instructions: text });
    this.#scheduleSave();
  };

  setJob = (job: JobPosting): void => {
    this.#set({ job });
    this.#scheduleSave();
  };

  /** Saves the edited texts now and waits for every queued operation. */
  flushChanges = async (): Promise<void> => {
    this.#clearTimer();
    const projectId = this.#projectId;
    const generation = this.#generation;
    await this.#loading;
    if (projectId === null) return;
    if (!this.#shows(projectId, generation)) {
      await pendingSavesOf(projectId);
      return;
    }
    if (this.#loadError) throw this.#loadError;
    this.#lastError = null;
    const preset = editablePreset(this.#state.summary);
    if (this.#state.summary) {
      if (this.#state.instructions !== this.#savedInstructions) this.#queueInstructions(projectId, this.#state.instructions, preset);
      if (!sameJob(this.#state.job, this.#savedJob)) this.#queueJob(projectId, this.#state.job, preset);
    }
    await this.#tail;
    if (this.#lastError) throw this.#lastError;
  };

  async #setField<F extends Field>(field: F, value: FieldValues[F]): Promise<void> {
    const shown = this.#projectId;
    const shownGeneration = this.#generation;
    await this.flushChanges();
    // The change was asked of the session shown then; another one may be shown by now.
    if (shown === null || !this.#shows(shown, shownGeneration)) return;
    const projectId = shown;
    const summary = this.#state.summary;
    if (!summary || summary[field] === value) return;
    const generation = this.#generation;
    if (field === "mode") this.#set({ isChangingMode: true, error: null });
    else this.#savingStarted();
    try {
      await this.#enqueue(projectId, false, async () => {
        const presetId = editablePreset(this.#state.summary);
        const setters = FIELD_SETTERS[field];
        const next = presetId ? await setters.preset(presetId, value) : await setters.project(projectId, value);
        await this.#afterChange(projectId, generation, next);
      });
    } finally {
      if (this.#generation === generation) {
        if (field === "mode") this.#set({ isChangingMode: false });
        else this.#savingEnded();
      }
    }
  }

  setMode = (mode: ContextMode): Promise<void> => this.#setField("mode", mode);
  setResponseLength = (length: ResponseLength): Promise<void> => this.#setField("responseLength", length);
  setLanguage = (language: string): Promise<void> => this.#setField("language", language);

  #uploadFailed(message: string): void {
    this.#toast.show("session", { content: { type: "message", message }, tone: "error", durationMs: TOAST_ERROR_MS });
  }

  /** Uploads a batch of documents, one after another; the first failure stops the batch. */
  addFiles = (files: readonly DocumentFile[]): Promise<void> => {
    const projectId = this.#projectId;
    if (projectId === null || files.length === 0) return Promise.resolve();
    const generation = this.#generation;
    this.#toast.hide("session");
    this.#set({ error: null, uploadingName: files[0].name });
    const t = i18n.t;
    const operation = this.#enqueue(projectId, false, async () => {
      let current: string | null = null;
      try {
        await this.#loading;
        if (!this.#shows(projectId, generation)) return;
        if (this.#loadError) throw this.#loadError;
        const summary = this.#state.summary;
        if (!summary) return;
        const problem = validateDocuments(summary, files, t);
        if (problem) {
          this.#uploadFailed(problem);
          return;
        }
        for (const file of files) {
          if (!this.#shows(projectId, generation)) return;
          current = file.name;
          this.#set({ uploadingName: file.name });
          const bytes = await file.read();
          const presetId = editablePreset(this.#state.summary);
          const next = await uploadDocument(presetId ? { presetId } : { projectId }, { name: file.name, bytes });
          await this.#afterChange(projectId, generation, next);
        }
      } catch (error) {
        const reason = uploadFailureReason(error);
        this.#uploadFailed(current === null ? reason : t("projects.context.uploadErrors.failed", { name: shortened(current, 60), reason }));
      }
    });
    return operation.finally(() => {
      if (this.#shows(projectId, generation)) this.#set({ uploadingName: null });
    });
  };

  removeMaterial = (materialId: string): Promise<void> => {
    const projectId = this.#projectId;
    if (projectId === null) return Promise.resolve();
    const generation = this.#generation;
    this.#set({ removingId: materialId, error: null });
    return this.#enqueue(projectId, false, async () => {
      const presetId = editablePreset(this.#state.summary);
      const next = presetId
        ? await invokeCommand("context_preset_remove_material", { materialId, presetId })
        : await invokeCommand("project_context_remove_material", { materialId, projectId });
      await this.#afterChange(projectId, generation, next);
    }).finally(() => {
      if (this.#shows(projectId, generation)) this.#set({ removingId: null });
    });
  };

  /** Writes a modified linked preset back from this context. */
  saveActivePreset = async (): Promise<void> => {
    const shown = this.#projectId;
    const shownGeneration = this.#generation;
    await this.flushChanges();
    if (shown === null || !this.#shows(shown, shownGeneration)) return;
    const projectId = shown;
    if (!needsWriteBack(this.#state.summary)) return;
    const generation = this.#generation;
    this.#savingStarted();
    try {
      await this.#enqueue(projectId, false, async () => {
        const saved = await invokeCommand("context_preset_save_current", { sourceContextId: projectId });
        if (this.#shows(projectId, generation)) this.#applySummary(saved);
      });
    } finally {
      if (this.#generation === generation) this.#savingEnded();
    }
  };

  applyPreset = async (presetId: string): Promise<void> => {
    const shown = this.#projectId;
    const shownGeneration = this.#generation;
    await this.saveActivePreset();
    if (shown === null || !this.#shows(shown, shownGeneration)) return;
    const projectId = shown;
    const generation = this.#generation;
    this.#set({ isApplyingPreset: true, error: null });
    try {
      await this.#enqueue(projectId, false, async () => {
        const summary = await invokeCommand("context_preset_apply", { presetId, targetContextId: projectId });
        if (this.#shows(projectId, generation)) this.#applyLoaded(summary);
        requestContextPreparation(projectId);
      });
    } finally {
      if (this.#shows(projectId, generation)) this.#set({ isApplyingPreset: false });
    }
  };

  detachPreset = async (presetId: string): Promise<void> => {
    const shown = this.#projectId;
    const shownGeneration = this.#generation;
    await this.flushChanges();
    if (shown === null || !this.#shows(shown, shownGeneration)) return;
    const projectId = shown;
    const generation = this.#generation;
    await this.#enqueue(projectId, false, async () => {
      const summary = await invokeCommand("project_context_detach_preset", { presetId, projectId });
      if (this.#shows(projectId, generation)) this.#applyLoaded(summary);
    });
  };

  clearError = (): void => {
    this.#set({ error: null });
  };
}

function summaryText(summary: ProjectContextSummary | null): string {
  return summary?.customInstructions ?? "";
}

/** Why a document could not be added, in the user's words. */
export function uploadFailureReason(failure: unknown): string {
  const t = i18n.t;
  const code = errorCode(failure);
  if (code === "DOCUMENT_PDF_NO_TEXT") return t("projects.context.uploadErrors.pdfText");
  if (code === "DOCUMENT_PDF_CHECK_TIMEOUT") return t("projects.context.uploadErrors.pdfCheckTimedOut");
  if (code === "DOCUMENT_PDF_READER_UNAVAILABLE") return t("projects.context.uploadErrors.pdfReader");
  const text = typeof code === "string" ? failureText(failure) : "";
  return text || t("projects.context.uploadErrors.unreadable");
}
