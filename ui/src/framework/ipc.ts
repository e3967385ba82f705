// The page side of the command and event protocol with the native application.
//
// A command is a fetch POST to ipc://localhost/<command> with the JSON object of arguments, or
// with raw bytes and request headers. The native side answers with the command's JSON value, or
// fails the call with its error value: a string, or a record such as {code, rejected}, which
// reaches the caller unchanged as the rejection. Channel messages and events arrive through
// `window.__KESTRO__.deliver`, which the native side calls in the page.

/** What a failed call rejects with: the command's error value, or an exception of the page. */
export type CommandFailure = string | { code: string; rejected?: boolean; [key: string]: unknown } | Error;

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

export interface InvokeOptions {
  /** Request headers, for raw-body calls (for example "x-file-name"). */
  headers?: Record<string, string>;
}

export interface EventRecord<T> {
  event: string;
  /** The id of the subscription that receives the event. */
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: EventRecord<T>) => void;
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  /** Receive only events sent to this window label (and events sent to every window). */
  target?: string;
}

type Message =
  | { kind: "channel"; id: number; index: number; payload: unknown }
  | { kind: "end"; id: number; index: number }
  | { kind: "event"; event: string; payload: unknown; handlers: number[] };

interface Bridge {
  label: string;
  /** False where the engine paints without its compositor, which leaves backdrop filters out. */
  backdropFilters?: boolean;
  pending: Message[];
  deliver(message: Message): void;
}

const IPC_BASE = "ipc://localhost/";
const CHANNEL_KEY = "__kestroChannel";

/** The prefix of the exception a call rejects with when it cannot reach the application. */
export const IPC_UNAVAILABLE = "IPC_UNAVAILABLE";

// Ids are unique within a page: a random base, counted up.
let nextIdValue = (() => {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return (words[0] & 0xfffff) * 0x100000000 + words[1] + 1;
})();
function nextId(): number {
  nextIdValue += 1;
  return nextIdValue;
}

const channels = new Map<number, Channel<unknown>>();
const subscriptions = new Map<number, { event: string; handler: EventHandler<unknown> }>();

/**
 * A per-call stream from the native side. Pass it as an argument value; its handler receives the
 * messages strictly in index order, each once, and the channel closes after the end marker.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  readonly closed: Promise<void>;
  #next = 0;
  #end: number | null = null;
  #early = new Map<number, T>();
  #resolveClosed!: () => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextId();
    this.onmessage = onmessage ?? (() => {});
    this.closed = new Promise<void>((resolve) => {
      this.#resolveClosed = resolve;
    });
    channels.set(this.id, this as Channel<unknown>);
  }

  toJSON(): Record<string, number> {
    return { [CHANNEL_KEY]: this.id };
  }

  /** @internal */
  receive(index: number, payload: T): void {
    if (index < this.#next || this.#early.has(index)) return;
    this.#early.set(index, payload);
    this.#flush();
  }

  /** @internal */
  end(index: number): void {
    this.#end = index;
    this.#flush();
  }

  /** @internal Releases a channel whose call never reached the application. */
  abandon(): void {
    channels.delete(this.id);
    this.#resolveClosed();
  }

  #flush(): void {
    while (this.#early.has(this.#next)) {
      const payload = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#next += 1;
      try {
        this.onmessage(payload);
      } catch (error) {
        console.error("A channel handler failed", error);
      }
    }
    if (this.#end !== null && this.#next >= this.#end) {
      channels.delete(this.id);
      this.#resolveClosed();
    }
  }
}

function bridge(): Bridge | undefined {
  return (globalThis as { __KESTRO__?: Bridge }).__KESTRO__;
}

function deliver(message: Message): void {
  switch (message.kind) {
    case "channel":
      channels.get(message.id)?.receive(message.index, message.payload);
      break;
    case "end":
      channels.get(message.id)?.end(message.index);
      break;
    case "event":
      for (const id of message.handlers) {
        const subscription = subscriptions.get(id);
        if (!subscription) continue;
        try {
          subscription.handler({ event: message.event, id, payload: message.payload });
        } catch (error) {
          console.error(`A handler of ${message.event} failed`, error);
        }
      }
      break;
  }
}

/** Connects this module to the native side; messages that arrived before are handed over now. */
export function installBridge(): void {
  const native = bridge();
  if (!native) return;
  native.deliver = deliver;
  for (const message of native.pending.splice(0)) deliver(message);
}

/** Whether the engine paints backdrop filters in this page: true outside the application. */
export function paintsBackdropFilters(): boolean {
  return bridge()?.backdropFilters !== false;
}

/** The label of the window this page runs in, or null outside the application. */
export function currentWindowLabel(): string | null {
  return bridge()?.label ?? null;
}

function isBytes(args: InvokeArgs | undefined): args is ArrayBuffer | ArrayBufferView {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

/**
 * Calls a command. `args` is a record of arguments (channels among its values), or the raw bytes
 * of a body with `options.headers`. Resolves with the reply; rejects with the command's error
 * value unchanged, or with an Error starting with IPC_UNAVAILABLE when the call could not be made.
 */
export async function invoke<T = unknown>(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  installBridgeOnce();
  const raw = isBytes(args);
  const callChannels: Channel<unknown>[] = raw
    ? []
    : Object.values(args ?? {}).filter((value): value is Channel<unknown> => value instanceof Channel);
  const headers: Record<string, string> = {
    ...options?.headers,
    "Content-Type": raw ? "application/octet-stream" : "application/json",
    "Kestro-Call-Id": String(nextId()),
  };
  let body: BodyInit;
  if (raw) {
    body = (args instanceof ArrayBuffer ? args : new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) as BodyInit;
  } else {
    body = JSON.stringify(args ?? {});
  }

  let response: Response;
  let text = "";
  let bytes: ArrayBuffer | null = null;
  try {
    response = await fetch(IPC_BASE + encodeURIComponent(command), { method: "POST", headers, body });
    // A command that replies with a file's bytes sends them raw.
    if (response.ok && (response.headers.get("content-type") ?? "").startsWith("application/octet-stream")) {
      bytes = await response.arrayBuffer();
    } else {
      text = await response.text();
    }
  } catch (error) {
    for (const channel of callChannels) channel.abandon();
    const reason = error instanceof Error ? error.message : String(error);
    throw new Error(`${IPC_UNAVAILABLE}: ${command}: ${reason}`);
  }
  let value: unknown = bytes;
  if (bytes === null && text !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  // Every message of the call's channels is handed to its handler before the call settles.
  await Promise.all(callChannels.map((channel) => channel.closed));
  if (!response.ok) throw value;
  return value as T;
}

/** Calls a command with a raw byte body and request headers. */
export function invokeBytes<T = unknown>(
  command: string,
  bytes: ArrayBuffer | ArrayBufferView,
  headers: Record<string, string> = {},
): Promise<T> {
  return invoke<T>(command, bytes, { headers });
}

/** Subscribes to an event; resolves to the operation that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  const id = nextId();
  subscriptions.set(id, { event, handler: handler as EventHandler<unknown> });
  try {
    await invoke("plugin:event|listen", { event, handler: id, target: options?.target ?? null });
  } catch (error) {
    subscriptions.delete(id);
    throw error;
  }
  return async () => {
    if (!subscriptions.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
}

/** Sends an event to every subscriber of every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the subscribers in (or aimed at) one window. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

/** The code of a failure: a record's `code`, an exception's message, or the value itself. */
export function errorCode(failure: unknown): unknown {
  if (failure && typeof failure === "object" && !(failure instanceof Error)) {
    const code = (failure as { code?: unknown }).code;
    if (typeof code === "string") return code;
  }
  if (failure instanceof Error) return failure.message;
  return failure;
}

let installed = false;
function installBridgeOnce(): void {
  if (installed && bridge()?.deliver === deliver) return;
  installed = true;
  installBridge();
}

installBridgeOnce();
