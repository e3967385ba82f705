// An in-page stand-in for the native application, for front-end unit tests.
//
// It answers the fetch calls of the command layer the way the application does: command handlers
// registered by the test reply with a value or fail with an error value; channels passed as
// arguments can be sent messages (in any order, to exercise reordering); the event commands keep
// subscriptions, so that `emit` from a test or from the page reaches the page's listeners.
//
//   const native = new FakeNative("main").install();
//   native.handle("load_settings_state", () => ({ theme: "dark" }));
//   native.handle("cloud_action_start", () => { throw { code: "CREDITS_EXHAUSTED", rejected: true }; });
//   ...
//   native.uninstall();

type Message =
  | { kind: "channel"; id: number; index: number; payload: unknown }
  | { kind: "end"; id: number; index: number }
  | { kind: "event"; event: string; payload: unknown; handlers: number[] };

export interface FakeCall {
  command: string;
  /** JSON arguments (empty for raw-body calls). */
  args: Record<string, unknown>;
  /** The raw body's bytes (raw-body calls). */
  body: Uint8Array | null;
  headers: Record<string, string>;
  /** The channel passed under `key`. */
  channel(key: string): FakeChannel;
}

export interface FakeChannel {
  /** Sends the next message. */
  send(payload: unknown): void;
  /** Sends a message with an explicit index (messages may then arrive out of order). */
  sendAt(index: number, payload: unknown): void;
}

export type FakeHandler = (call: FakeCall) => unknown;

interface Subscription {
  id: number;
  event: string;
  target: string | null;
}

const CHANNEL_KEY = "__kestroChannel";
const IPC_BASE = "ipc://localhost/";

export class FakeNative {
  readonly label: string;
  readonly calls: FakeCall[] = [];
  readonly emitted: { event: string; payload: unknown; target: string | null }[] = [];
  #handlers = new Map<string, FakeHandler>();
  #subscriptions: Subscription[] = [];
  #originalFetch: typeof fetch | undefined;
  #pending: Message[] = [];

  constructor(label = "main") {
    this.label = label;
  }

  /** Registers the reply of a command: the handler's value (or promise), or what it throws. */
  handle(command: string, handler: FakeHandler): this {
    this.#handlers.set(command, handler);
    return this;
  }

  /** Sends an event from the native side, to every window or to one label. */
  emit(event: string, payload: unknown = null, target: string | null = null): void {
    const handlers = this.#subscriptions
      .filter((s) => s.event === event && (target === null || s.target === target || (s.target === null && target === this.label)))
      .map((s) => s.id);
    if (handlers.length > 0) this.#deliver({ kind: "event", event, payload, handlers });
  }

  /** Number of live subscriptions to `event`. */
  listeners(event: string): number {
    return this.#subscriptions.filter((s) => s.event === event).length;
  }

  install(): this {
    const scope = globalThis as { __KESTRO__?: unknown; fetch: typeof fetch };
    const pending = this.#pending;
    scope.__KESTRO__ = { label: this.label, pending, deliver: (m: Message) => pending.push(m) };
    this.#originalFetch = scope.fetch;
    const original = scope.fetch;
    scope.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (!url.startsWith(IPC_BASE)) return original(input, init);
      return this.#answer(decodeURIComponent(url.slice(IPC_BASE.length)), init ?? {});
    }) as typeof fetch;
    return this;
  }

  uninstall(): void {
    const scope = globalThis as { __KESTRO__?: unknown; fetch: typeof fetch };
    if (this.#originalFetch) scope.fetch = this.#originalFetch;
    delete scope.__KESTRO__;
  }

  #deliver(message: Message): void {
    const bridge = (globalThis as { __KESTRO__?: { deliver(m: Message): void } }).__KESTRO__;
    bridge?.deliver(message);
  }

  async #answer(command: string, init: RequestInit): Promise<Response> {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((value, key) => {
      headers[key] = value;
    });
    const json = (headers["content-type"] ?? "").startsWith("application/json");
    let args: Record<string, unknown> = {};
    let body: Uint8Array | null = null;
    if (json) {
      args = init.body ? JSON.parse(String(init.body)) : {};
    } else if (init.body instanceof ArrayBuffer) {
      body = new Uint8Array(init.body.slice(0));
    } else if (ArrayBuffer.isView(init.body)) {
      const view = init.body as ArrayBufferView;
      body = new Uint8Array(view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength));
    } else {
      body = new Uint8Array(0);
    }

    const counters = new Map<number, number>();
    for (const value of Object.values(args)) {
      const id = (value as Record<string, unknown> | null)?.[CHANNEL_KEY];
      if (typeof id === "number") counters.set(id, 0);
    }
    const call: FakeCall = {
      command,
      args,
      body,
      headers,
      channel: (key: string) => {
        const id = (args[key] as Record<string, unknown> | undefined)?.[CHANNEL_KEY];
        if (typeof id !== "number") throw new Error(`no channel under ${key}`);
        return {
          send: (payload: unknown) => {
            const index = counters.get(id) ?? 0;
            counters.set(id, index + 1);
            this.#deliver({ kind: "channel", id, index, payload });
          },
          sendAt: (index: number, payload: unknown) => {
            counters.set(id, Math.max(counters.get(id) ?? 0, index + 1));
            this.#deliver({ kind: "channel", id, index, payload });
          },
        };
      },
    };
    this.calls.push(call);

    let status = 200;
    let value: unknown;
    try {
      value = await this.#run(call);
    } catch (error) {
      status = 400;
      value = error instanceof Error ? error.message : error;
    }
    for (const [id, count] of counters) this.#deliver({ kind: "end", id, index: count });
    return new Response(JSON.stringify(value ?? null), {
      status,
      headers: { "Content-Type": "application/json" },
    });
  }

  async #run(call: FakeCall): Promise<unknown> {
    const args = call.args as { event?: string; handler?: number; eventId?: number; target?: string | null; payload?: unknown };
    switch (call.command) {
      case "plugin:event|listen":
        this.#subscriptions.push({ id: args.handler as number, event: args.event as string, target: args.target ?? null });
        return args.handler;
      case "plugin:event|unlisten":
        this.#subscriptions = this.#subscriptions.filter((s) => !(s.id === args.eventId && s.event === args.event));
        return null;
      case "plugin:event|emit":
        this.emitted.push({ event: args.event as string, payload: args.payload ?? null, target: null });
        this.emit(args.event as string, args.payload ?? null);
        return null;
      case "plugin:event|emit_to":
        this.emitted.push({ event: args.event as string, payload: args.payload ?? null, target: args.target ?? null });
        this.emit(args.event as string, args.payload ?? null, args.target ?? null);
        return null;
    }
    const handler = this.#handlers.get(call.command);
    if (!handler) throw `command ${call.command} not found`;
    return await handler(call);
  }
}
