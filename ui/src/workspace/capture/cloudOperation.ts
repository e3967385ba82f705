// The workspace's record of a cloud action it has started and whose result is not saved yet.
//
// A capture answer or a regeneration runs as a cloud action of the account platform; the action can
// finish while the window is closed or the network is down, and it costs the user credits. Before
// starting one, the workspace writes a small record into local storage, keyed by owner and
// operation id, so that a later attempt of the same operation picks up the existing action instead
// of paying for a new one, and a later capture can recover a finished result that was never shown.
// The record is removed ("acknowledged") only once the result is saved into the user's sessions.
import { Channel, invokeCommand } from "../../shared/ipc";
import { reportCloudActionFailure } from "../../shared/diagnostics";
import type { ActionProgress, ActionSnapshot } from "../../shared/commands";

export type { ActionProgress, ActionSnapshot, ActionStatus } from "../../shared/commands";

export const RECORD_PREFIX = "kestro.cloud-operation.v1:";
export const QUOTA_EXHAUSTED_EVENT = "kestro-quota-exhausted";
export const USAGE_CHANGED_EVENT = "kestro-usage-changed";
export const NO_PENDING_CLOUD_OPERATION = "NO_PENDING_CLOUD_OPERATION";
export const CLOUD_OPERATION_NOT_SETTLED = "CLOUD_OPERATION_NOT_SETTLED";

const CREDIT_CODES: ReadonlySet<string> = new Set(["CREDITS_EXHAUSTED", "LISTEN_CREDIT_BALANCE_TOO_LOW"]);

export interface CloudRequest {
  kind: "screen";
  session_id: null;
  text: string;
}

export interface OperationRecord {
  version: 1;
  owner: string;
  operationId: string;
  actionId: string;
}

/** The part of local storage a record needs. */
export type RecordStorage = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

// ---- Command wrappers

function usageChanged(): void {
  window.dispatchEvent(new Event(USAGE_CHANGED_EVENT));
}

function quotaExhausted(owner: string, id: string): void {
  window.dispatchEvent(new CustomEvent(QUOTA_EXHAUSTED_EVENT, { detail: { owner, id, reason: "credits" } }));
}

function failureCode(failure: unknown): string | null {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") {
    return (failure as { code: string }).code;
  }
  return null;
}

function noteSnapshot(owner: string, snapshot: ActionSnapshot): void {
  if (snapshot.error_code && CREDIT_CODES.has(snapshot.error_code)) quotaExhausted(owner, snapshot.id);
  reportCloudActionFailure(snapshot.id, snapshot.error_code, snapshot.status);
}

export async function startCloudAction(
  owner: string,
  request: CloudRequest & { id: string },
  onProgress: (message: ActionProgress) => void,
): Promise<ActionSnapshot> {
  const channel = new Channel<ActionProgress>(onProgress);
  try {
    const snapshot = await invokeCommand("cloud_action_start", { owner, request: { ...request }, onProgress: channel });
    noteSnapshot(owner, snapshot);
    return snapshot;
  } catch (failure) {
    const code = failureCode(failure);
    if (code && CREDIT_CODES.has(code)) quotaExhausted(owner, request.id);
    throw failure;
  } finally {
    usageChanged();
  }
}

export async function getCloudAction(owner: string, id: string): Promise<ActionSnapshot> {
  const snapshot = await invokeCommand("cloud_action_get", { owner, id });
  noteSnapshot(owner, snapshot);
  if (snapshot.status !== "running") usageChanged();
  return snapshot;
}

export async function cancelCloudAction(owner: string, id: string): Promise<void> {
  try {
    await invokeCommand("cloud_action_cancel", { owner, id });
  } finally {
    usageChanged();
  }
}

// ---- Records

function recordKey(owner: string, operationId: string): string {
  return RECORD_PREFIX + JSON.stringify([owner, operationId]);
}

function keyParts(key: string): [string, string] | null {
  try {
    const parts: unknown = JSON.parse(key.slice(RECORD_PREFIX.length));
    if (Array.isArray(parts) && parts.length === 2 && typeof parts[0] === "string" && typeof parts[1] === "string") {
      return [parts[0], parts[1]];
    }
  } catch {
    // damaged below
  }
  return null;
}

function validRecord(value: string | null, owner: string, operationId: string): OperationRecord | null {
  if (value === null) return null;
  try {
    const record: unknown = JSON.parse(value);
    if (!record || typeof record !== "object" || Array.isArray(record)) return null;
    const r = record as Record<string, unknown>;
    if (r.version !== 1 || r.owner !== owner || r.operationId !== operationId) return null;
    if (typeof r.actionId !== "string" || r.actionId === "") return null;
    return { version: 1, owner, operationId, actionId: r.actionId };
  } catch {
    return null;
  }
}

function discard(storage: RecordStorage, key: string): void {
  console.warn("Discarding a damaged cloud operation record");
  try {
    storage.removeItem(key);
  } catch (error) {
    console.warn("Could not discard a damaged cloud operation record", error);
  }
}

export interface CloudCommands {
  start: typeof startCloudAction;
  get: typeof getCloudAction;
  cancel: typeof cancelCloudAction;
}

const defaultCommands: CloudCommands = { start: startCloudAction, get: getCloudAction, cancel: cancelCloudAction };

export class CloudOperation {
  readonly #storage: RecordStorage;
  readonly #owner: string;
  readonly #operationId: string;
  readonly #commands: CloudCommands;
  readonly #newId: () => string;

  constructor(
    storage: RecordStorage,
    owner: string,
    operationId: string,
    options: { commands?: CloudCommands; newId?: () => string } = {},
  ) {
    this.#storage = storage;
    this.#owner = owner;
    this.#operationId = operationId;
    this.#commands = options.commands ?? defaultCommands;
    this.#newId = options.newId ?? (() => crypto.randomUUID());
  }

  get owner(): string {
    return this.#owner;
  }

  get operationId(): string {
    return this.#operationId;
  }

  /** The operation ids of every valid record of `owner`; damaged keys are removed on the way. */
  static pendingIds(storage: RecordStorage, owner: string): string[] {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(RECORD_PREFIX)) keys.push(key);
    }
    const ids: string[] = [];
    for (const key of keys) {
      const parts = keyParts(key);
      if (!parts) {
        discard(storage, key);
        continue;
      }
      if (parts[0] !== owner) continue;
      if (validRecord(storage.getItem(key), parts[0], parts[1])) ids.push(parts[1]);
      else discard(storage, key);
    }
    return ids;
  }

  /** The valid record of this operation, or null; a damaged one is removed. */
  pending(): OperationRecord | null {
    const key = recordKey(this.#owner, this.#operationId);
    const value = this.#storage.getItem(key);
    if (value === null) return null;
    const record = validRecord(value, this.#owner, this.#operationId);
    if (!record) discard(this.#storage, key);
    return record;
  }

  /** Starts the action, or resumes the one already recorded for this operation. */
  async start(request: CloudRequest, onProgress: (message: ActionProgress) => void): Promise<ActionSnapshot> {
    const existing = this.pending();
    if (existing) return this.#commands.get(this.#owner, existing.actionId);
    const actionId = this.#newId();
    const key = recordKey(this.#owner, this.#operationId);
    const record: OperationRecord = { version: 1, owner: this.#owner, operationId: this.#operationId, actionId };
    this.#storage.setItem(key, JSON.stringify(record));
    try {
      return await this.#commands.start(this.#owner, { ...request, id: actionId }, onProgress);
    } catch (failure) {
      if (failure && typeof failure === "object" && !(failure instanceof Error) && typeof (failure as { code?: unknown }).code === "string" && "rejected" in failure) {
        const { code, rejected } = failure as { code: string; rejected: unknown };
        if (rejected === true) this.#storage.removeItem(key);
        throw code;
      }
      throw failure;
    }
  }

  async recover(): Promise<ActionSnapshot> {
    const record = this.pending();
    if (!record) throw NO_PENDING_CLOUD_OPERATION;
    return this.#commands.get(this.#owner, record.actionId);
  }

  /** Cancels the recorded action; the record stays so that a result arriving anyway is recovered. */
  async cancel(): Promise<void> {
    const record = this.pending();
    if (!record) throw NO_PENDING_CLOUD_OPERATION;
    await this.#commands.cancel(this.#owner, record.actionId);
  }

  /** Removes the record once the snapshot's action has settled and its result is saved. */
  acknowledge(snapshot: Pick<ActionSnapshot, "id" | "status">): void {
    const record = this.pending();
    if (!record || record.actionId !== snapshot.id || snapshot.status === "running") throw CLOUD_OPERATION_NOT_SETTLED;
    this.#storage.removeItem(recordKey(this.#owner, this.#operationId));
  }
}

/** Operation id of a capture answer. */
export function captureOperationId(projectId: string, captureId: string): string {
  return JSON.stringify([projectId, captureId]);
}

/** Operation id of a regeneration: a whole section, or one answer of it. */
export function regenerationOperationId(sessionId: string, sectionIndex: number, answerIndex?: number | null): string {
  const parts: Array<string | number> = ["regenerate", sessionId, sectionIndex];
  if (answerIndex !== undefined && answerIndex !== null) parts.push(answerIndex);
  return JSON.stringify(parts);
}

/** The capture id of a capture-answer operation of `projectId`, or null for any other id. */
export function captureIdOfOperation(operationId: string, projectId: string): string | null {
  try {
    const parts: unknown = JSON.parse(operationId);
    if (Array.isArray(parts) && parts.length === 2 && parts[0] === projectId && typeof parts[1] === "string") return parts[1];
  } catch {
    // not a capture operation
  }
  return null;
}

export interface RetryTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: RetryTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Runs `task` until it succeeds: again after 1 s, then doubling up to 30 s. `onFirstFailure` hears
 * only the first failure. The returned function stops further attempts. */
export function retryWithBackoff(task: () => Promise<unknown>, onFirstFailure: (failure: unknown) => void, timers: RetryTimers = realTimers): () => void {
  let stopped = false;
  let failed = false;
  let delay = 1000;
  let handle: unknown = null;
  const attempt = (): void => {
    handle = null;
    task().then(
      () => undefined,
      (failure: unknown) => {
        if (stopped) return;
        if (!failed) {
          failed = true;
          onFirstFailure(failure);
        }
        handle = timers.setTimeout(attempt, delay);
        delay = Math.min(delay * 2, 30_000);
      },
    );
  };
  attempt();
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
  };
}
