// The state several features of the workspace read: whether Listen runs, answers, finishes or plays
// a demo (with the credit budget of its session), whether a capture runs, the sessions sidebar's
// selection, whether the page asks for reduced motion, and the system's locale. One store per
// signed-in workspace owns it: a feature writes its own part, and any feature reads what it needs
// through `useWorkspaceState`, instead of the workspace handing it down.
import { createContext, createElement, useContext, useState, useSyncExternalStore, type ReactNode } from "react";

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

export interface WorkspaceStateOptions {
  locale?: string | null;
  motion?: MotionPreference;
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

export class WorkspaceState {
  readonly #motion: MotionPreference;
  readonly #listeners = new Set<() => void>();
  #stopWatching: (() => void) | null = null;
  #facts: WorkspaceFacts;

  constructor(options: WorkspaceStateOptions = {}) {
    this.#motion = options.motion ?? pageMotionPreference;
    this.#facts = {
      listen: IDLE_LISTEN,
      captureRunning: false,
      selection: null,
      reducedMotion: this.#motion.matches(),
      locale: options.locale === undefined ? osLocale() : options.locale,
    };
  }

  /** Follows the motion preference while anyone listens. */
  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    if (!this.#stopWatching) {
      this.#stopWatching = this.#motion.watch(() => this.#set({ reducedMotion: this.#motion.matches() }));
      this.#set({ reducedMotion: this.#motion.matches() });
    }
    return () => {
      this.#listeners.delete(listener);
      if (this.#listeners.size === 0) {
        this.#stopWatching?.();
        this.#stopWatching = null;
      }
    };
  };

  getSnapshot = (): WorkspaceFacts => this.#facts;

  setListen(listen: ListenFacts): void {
    if (!sameListen(listen, this.#facts.listen)) this.#set({ listen });
  }

  setCaptureRunning(captureRunning: boolean): void {
    this.#set({ captureRunning });
  }

  setSelection(next: Selection | null | ((current: Selection | null) => Selection | null)): void {
    this.#set({ selection: typeof next === "function" ? next(this.#facts.selection) : next });
  }

  #set(change: Partial<WorkspaceFacts>): void {
    const current = this.#facts;
    const next: WorkspaceFacts = { ...current, ...change };
    const same =
      next.listen === current.listen &&
      next.captureRunning === current.captureRunning &&
      next.selection === current.selection &&
      next.reducedMotion === current.reducedMotion &&
      next.locale === current.locale;
    if (same) return;
    this.#facts = next;
    for (const listener of [...this.#listeners]) listener();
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
