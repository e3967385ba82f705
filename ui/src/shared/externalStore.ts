// The small store every client and controller of the page is built on: one immutable snapshot,
// read by components through useSyncExternalStore (`subscribe`, `getSnapshot`), and transitions
// that plain code follows with the previous and the next snapshot. Transitions are delivered in
// the order they happened, also when a handler changes a store again while it is being told.

export type Transition<S> = (previous: S, next: S) => void;

export class ExternalStore<S> {
  #state: S;
  readonly #listeners = new Set<() => void>();
  readonly #transitions = new Set<Transition<S>>();
  readonly #undelivered: [S, S][] = [];
  #delivering = false;

  constructor(initial: S) {
    this.#state = initial;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    if (this.#listeners.size === 1) this.watched(true);
    return () => {
      if (this.#listeners.delete(listener) && this.#listeners.size === 0) this.watched(false);
    };
  };

  getSnapshot = (): S => this.#state;

  /** Calls `handler` with the previous and the next snapshot on every change; returns the cancel. */
  onTransition(handler: Transition<S>): () => void {
    this.#transitions.add(handler);
    return () => void this.#transitions.delete(handler);
  }

  protected get state(): S {
    return this.#state;
  }

  /** Replaces the snapshot; the same object changes nothing and tells nobody. */
  protected publish(next: S): void {
    if (Object.is(next, this.#state)) return;
    const previous = this.#state;
    this.#state = next;
    this.#undelivered.push([previous, next]);
    if (!this.#delivering) {
      this.#delivering = true;
      try {
        for (let transition = this.#undelivered.shift(); transition; transition = this.#undelivered.shift()) {
          for (const handler of [...this.#transitions]) handler(transition[0], transition[1]);
        }
      } finally {
        this.#delivering = false;
        this.#undelivered.length = 0;
      }
    }
    for (const listener of [...this.#listeners]) listener();
  }

  /** Whether anyone subscribed: called when the first subscriber comes and the last one goes. */
  protected watched(_active: boolean): void {}
}

/** A store of plain fields that its owner changes in parts. */
export class FieldStore<S extends object> extends ExternalStore<S> {
  /** Applies `change`; tells nobody when every field keeps its value. */
  patch(change: Partial<S>): void {
    const current = this.state;
    const keys = Object.keys(change) as (keyof S)[];
    if (keys.every((key) => Object.is(current[key], change[key]))) return;
    this.publish({ ...current, ...change });
  }
}
