// The state several features of the workspace read: whether Listen runs, answers, finishes or plays
// a demo (with the credit budget of its session), whether a capture runs, the sessions sidebar's
// selection, whether the page asks for reduced motion, and the system's locale. One store per
// signed-in workspace: Listen's and capture's facts are read from the workspace program's
// controllers that own them, and any feature reads what it needs through `useWorkspaceState`,
// instead of the workspace handing it down.
import { createContext, createElement, useContext, useState, useSyncExternalStore, type ReactNode } from "react";

import { ExternalStore } from "../shared/externalStore";
import { osLocale } from "../shared/i18n";
import type { CreditBudget } from "./listen/listenController";
import type { Selection } from "./sessions/selection";

export interface ListenFacts {
  /** Listen runs or connects. */
  engaged: boolean;
  /** The system answers a question Listen heard (while Listen runs or finishes). */
  answering: boolean;
  /** Listen stopped listening and lets the answer being produced finish. */
  finishing: boolean;
  demoRunning: boolean;
  /** The running session's credit budget, once the system named it. */
  budget: CreditBudget | null;
}

export interface WorkspaceFacts {
  listen: ListenFacts;
  /** A capture runs or its answer is being analysed. */
  captureRunning: boolean;
  /** The sessions sidebar's selection of several sessions, or null. */
  selection: Selection | null;
  reducedMotion: boolean;
  /** The system's locale tag, or null when it has none. */
  locale: string | null;
}

export const IDLE_LISTEN: ListenFacts = { engaged: false, answering: false, finishing: false, demoRunning: false, budget: null };

const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

/** The page's answer to the reduced-motion query; none where the page cannot ask. */
export interface MotionPreference {
  matches(): boolean;
  /** Calls `changed` on every change; returns the cancel operation. */
  watch(changed: () => void): () => void;
}

export const pageMotionPreference: MotionPreference = {
  matches: () => typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION_QUERY).matches,
  watch: (changed) => {
    if (typeof window.matchMedia !== "function") return () => {};
    const query = window.matchMedia(REDUCED_MOTION_QUERY);
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  },
};

/** A fact another owner keeps: read at any time, with a way to be told of its changes. */
export interface FactSource<T> {
  read(): T;
  subscribe(changed: () => void): () => void;
}

export interface WorkspaceStateOptions {
  locale?: string | null;
  motion?: MotionPreference;
  /** What Listen and its demo are doing: the workspace program's Listen and demo controllers. */
  listen?: FactSource<ListenFacts>;
  /** Whether a capture runs: the workspace program's capture. */
  captureRunning?: FactSource<boolean>;
}

function sameListen(a: ListenFacts, b: ListenFacts): boolean {
  return (
    a.engaged === b.engaged &&
    a.answering === b.answering &&
    a.finishing === b.finishing &&
    a.demoRunning === b.demoRunning &&
    a.budget?.owner === b.budget?.owner &&
    a.budget?.remainingCredits === b.budget?.remainingCredits &&
    a.budget?.minutesRemaining === b.budget?.minutesRemaining
  );
}

const idleSource = <T,>(value: T): FactSource<T> => ({ read: () => value, subscribe: () => () => {} });

/** The workspace's shared state. Listen's facts and whether a capture runs are read from their
 * owners whenever the snapshot is taken; the store itself keeps only the sidebar's selection, the
 * motion preference and the locale. */
export class WorkspaceState extends ExternalStore<WorkspaceFacts> {
  readonly #motion: MotionPreference;
  readonly #listen: FactSource<ListenFacts>;
  readonly #captureRunning: FactSource<boolean>;
  #unwatch: (() => void)[] = [];
  #derived: { from: WorkspaceFacts; facts: WorkspaceFacts } | null = null;

  constructor(options: WorkspaceStateOptions = {}) {
    const motion = options.motion ?? pageMotionPreference;
    const listen = options.listen ?? idleSource(IDLE_LISTEN);
    const captureRunning = options.captureRunning ?? idleSource(false);
    super({
      listen: listen.read(),
      captureRunning: captureRunning.read(),
      selection: null,
      reducedMotion: motion.matches(),
      locale: options.locale === undefined ? osLocale() : options.locale,
    });
    this.#motion = motion;
    this.#listen = listen;
    this.#captureRunning = captureRunning;
  }

  /** The facts as their owners hold them now: the same object while nothing changed. */
  override getSnapshot = (): WorkspaceFacts => this.#derive();

  /** Follows the motion preference and the facts' owners while anyone listens. */
  protected override watched(active: boolean): void {
    for (const stop of this.#unwatch) stop();
    this.#unwatch = [];
    if (!active) return;
    const refresh = () => this.#refresh();
    this.#unwatch = [this.#motion.watch(refresh), this.#listen.subscribe(refresh), this.#captureRunning.subscribe(refresh)];
    this.#refresh();
  }

  setSelection(next: Selection | null | ((current: Selection | null) => Selection | null)): void {
    this.#set({ selection: typeof next === "function" ? next(this.state.selection) : next });
  }

  /** The stored facts with Listen's and capture's as their owners hold them now; read during a
   * render, so it tells nobody, and the same object is returned until something changed. */
  #derive(): WorkspaceFacts {
    const current = this.state;
    const base = this.#derived?.from === current ? this.#derived.facts : current;
    const read = this.#listen.read();
    const listen = sameListen(read, base.listen) ? base.listen : read;
    const captureRunning = this.#captureRunning.read();
    if (listen === base.listen && captureRunning === base.captureRunning) return base;
    const facts = { ...current, listen, captureRunning };
    this.#derived = { from: current, facts };
    return facts;
  }

  /** A fact's owner or the motion preference changed: listeners are told of a real change. */
  #refresh(): void {
    const facts = this.#derive();
    const reducedMotion = this.#motion.matches();
    this.publish(facts.reducedMotion === reducedMotion ? facts : { ...facts, reducedMotion });
  }

  #set(change: Partial<WorkspaceFacts>): void {
    const current = this.#derive();
    const next: WorkspaceFacts = { ...current, ...change };
    const same =
      next.listen === current.listen &&
      next.captureRunning === current.captureRunning &&
      next.selection === current.selection &&
      next.reducedMotion === current.reducedMotion &&
      next.locale === current.locale;
    if (!same) this.publish(next);
  }
}

const StateContext = createContext<WorkspaceState | null>(null);

/** Gives the features below `state`. */
export function WorkspaceStateProvider({ state, children }: { state: WorkspaceState; children: ReactNode }) {
  return createElement(StateContext.Provider, { value: state }, children);
}

/** The workspace's store; a feature mounted on its own (in a test) gets one of its own. */
export function useWorkspaceStore(): WorkspaceState {
  const provided = useContext(StateContext);
  const [own] = useState(() => (provided ? null : new WorkspaceState()));
  return provided ?? own!;
}

/** What `select` reads of the workspace's state, kept current. */
export function useWorkspaceState<T>(select: (facts: WorkspaceFacts) => T): T {
  return useWorkspaceStateOf(useWorkspaceStore(), select);
}

/** What `select` reads of `store`, for a feature that also writes to it. */
export function useWorkspaceStateOf<T>(store: WorkspaceState, select: (facts: WorkspaceFacts) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.getSnapshot()));
}
