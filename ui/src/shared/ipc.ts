// The command and event layer every view uses: typed command calls (timed for diagnostics once a
// recorder is installed), event subscriptions and emits, per-call channels, the failure code of any
// error value, and the document upload. The transport underneath is the framework's page module.
import {
  Channel,
  emit as emitRaw,
  errorCode,
  invoke,
  listen as listenRaw,
  paintsBackdropFilters,
  type CommandFailure,
  type EventRecord,
  type InvokeArgs,
  type InvokeOptions,
  type ListenOptions,
  type UnlistenFn,
} from "../framework/ipc";
import type { ActionCommandName, ArgsOf, CommandName, ProjectContextSummary, ReplyOf, ReplyTo } from "./commands";
import type { EventName, Events } from "./events";

export { Channel, errorCode, paintsBackdropFilters };
export type { CommandFailure, EventRecord, InvokeOptions, UnlistenFn };

/** Sends a framework command ("plugin:os|locale"), untimed. */
export function invokeRaw<T = unknown>(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  return invoke<T>(name, args, options);
}

/** Calls an own command of the list untimed: for error reporting, which must never report itself. */
export function invokeUntimed<N extends CommandName>(name: N, ...[args, options]: CallArgs<N>): Promise<ReplyOf<N>> {
  return invoke<ReplyOf<N>>(name, args as InvokeArgs | undefined, options);
}

/** Opens an address with the desktop's browser or mail program, through the program's opener, which
 * admits only its own list of addresses. No other program is ever named to open it with. */
export function openExternal(url: string): Promise<void> {
  return invokeRaw("plugin:opener|open_url", { url });
}

/** Called after each own command with its name and elapsed milliseconds, and the error value when
 * it failed. */
export type CommandRecorder = (name: string, elapsedMs: number, error?: unknown) => void;

let recorder: CommandRecorder | null = null;

/** Installs the one recorder that `invokeCommand` reports to (null removes it). */
export function setCommandRecorder(next: CommandRecorder | null): void {
  recorder = next;
}

/** The arguments and options of a call of command N. */
export type CallArgs<N extends CommandName> = ArgsOf<N> extends undefined ? [args?: undefined, options?: InvokeOptions] : [args: ArgsOf<N>, options?: InvokeOptions];

/** Calls an own command of the list in commands.ts and resolves with its reply as the list types
 * it (for a command whose reply depends on its action, the reply of the action called). Rejects
 * with the command's error value unchanged; a recorder, once installed, is told of every call and
 * can never change its result. */
export function invokeCommand<N extends ActionCommandName, const A extends ArgsOf<N>>(name: N, args: A, options?: InvokeOptions): Promise<ReplyTo<N, A>>;
export function invokeCommand<N extends CommandName>(name: N, ...call: CallArgs<N>): Promise<ReplyOf<N>>;
export async function invokeCommand(name: CommandName, args?: unknown, options?: InvokeOptions): Promise<unknown> {
  const sent = args as InvokeArgs | undefined;
  if (!recorder) return invoke(name, sent, options);
  const started = performance.now();
  let reply: unknown;
  try {
    reply = await invoke(name, sent, options);
  } catch (error) {
    record(name, performance.now() - started, [error]);
    throw error;
  }
  record(name, performance.now() - started, []);
  return reply;
}

function record(name: string, elapsedMs: number, failure: [unknown] | []): void {
  try {
    recorder?.(name, elapsedMs, ...failure);
  } catch (error) {
    console.error("Could not record command diagnostics", error);
  }
}

/** Subscribes to an event of the list in events.ts; resolves to the operation that ends it. */
export function listen<E extends EventName>(
  event: E,
  handler: (event: EventRecord<Events[E]>) => void,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  return listenRaw<Events[E]>(event, handler, options);
}

let settingsRead: Promise<ReplyOf<"load_settings_state">> | null = null;

/** `load_settings_state`, one call shared by every caller while it is in flight: the theme and the
 * translations read the settings together as a window starts. A call after it has settled reads
 * them anew. */
export function readSettingsState(): Promise<ReplyOf<"load_settings_state">> {
  settingsRead ??= invokeCommand("load_settings_state").finally(() => {
    settingsRead = null;
  });
  return settingsRead;
}

/** The framework's notices to a window's own page: it moved ({x, y}) or was resized ({width,
 * height}), in physical pixels. */
export type WindowNotice = "kestro://window-moved" | "kestro://window-resized";

/** Subscribes to one of the framework's notices about this page's window. */
export function listenWindowNotice(event: WindowNotice, handler: () => void): Promise<UnlistenFn> {
  return listenRaw(event, () => handler());
}

/** Sends an event of the list to every subscriber of every window. */
export function emit<E extends EventName>(event: E, payload: Events[E]): Promise<void> {
  return emitRaw(event, payload);
}

/** Where an uploaded document goes: a project's context or a preset. */
export type UploadTarget = { projectId: string } | { presetId: string };

/** Uploads a file's bytes as the whole request body, its name URI-component encoded in
 * "x-file-name"; resolves to the updated context. */
export async function uploadDocument(target: UploadTarget, file: { name: string; bytes: ArrayBuffer | ArrayBufferView }): Promise<ProjectContextSummary> {
  const headers: Record<string, string> = { "x-file-name": encodeURIComponent(file.name) };
  if ("projectId" in target) {
    headers["x-project-id"] = target.projectId;
    return invokeCommand("project_context_add_material", file.bytes, { headers });
  }
  headers["x-preset-id"] = target.presetId;
  return invokeCommand("context_preset_add_material", file.bytes, { headers });
}
