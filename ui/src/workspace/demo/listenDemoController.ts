// The listen demo without React: the platform prepares a few spoken questions from the user's
// context; the window plays each question's recording once its demo listen session is listening,
// and when the recording has ended asks the program to feed the same audio into that session, whose
// answer then arrives like any Listen answer. The user moves to the next question once the answer
// has been written, may retry a question that failed, and may quit at any time.
import { ExternalStore } from "../../shared/externalStore";
import type { DemoScenario } from "../../shared/commands";
import { invokeCommand } from "../../shared/ipc";
import type { ListenState } from "../listen/listenController";

export interface ListenDemoState {
  notice: string | null;
  started: boolean;
  scenarios: DemoScenario[];
  index: number;
  preparing: boolean;
  error: string | null;
  playbackBlocked: boolean;
  retrying: boolean;
}

export const initialDemoState: ListenDemoState = {
  notice: null,
  started: false,
  scenarios: [],
  index: 0,
  preparing: false,
  error: null,
  playbackBlocked: false,
  retrying: false,
};

export const DEMO_EXHAUSTED = "DEMO_EXHAUSTED";
export const DEMO_RETRY_LIMIT = "DEMO_RETRY_LIMIT";

/** The part of an audio element the demo drives. */
export interface DemoAudio {
  play(): Promise<void>;
  pause(): void;
}

export interface ListenDemoDeps {
  invoke: typeof invokeCommand;
  /** Runs the workspace's Listen start for a scenario; `continuing` appends to the demo's session. */
  startScenario: (scenarioId: string, continuing: boolean) => Promise<void>;
  /** Saves the project's context; false when that failed. */
  saveContext: (projectId: string) => Promise<boolean>;
  stopListen: () => Promise<void>;
  failureText: (failure: unknown) => string;
}

/** What the panels derive from the demo and the Listen state. */
export interface DemoView {
  current: DemoScenario | null;
  answered: boolean;
  finished: boolean;
  canAdvance: boolean;
  sessionError: string | null;
  limitReached: boolean;
  /** Started and not finished: the workspace treats the demo as running. */
  inProgress: boolean;
}

export function demoView(demo: ListenDemoState, listen: ListenState): DemoView {
  const current = demo.scenarios[demo.index] ?? null;
  const answered = !!current && listen.demoAnswer?.demoScenarioId === current.id && !listen.status.active && listen.answer === null;
  const finished = answered && demo.index === demo.scenarios.length - 1;
  const { status } = listen;
  const sessionError = current && status.demoScenarioId === current.id && status.phase === "error" ? status.error : null;
  const limited = (code: string | null) => code === DEMO_RETRY_LIMIT || code === DEMO_EXHAUSTED;
  return {
    current,
    answered,
    finished,
    canAdvance: answered && !finished,
    sessionError,
    limitReached: limited(demo.error) || limited(sessionError),
    inProgress: demo.started && !finished,
  };
}

export class ListenDemoController extends ExternalStore<ListenDemoState> {
  readonly #deps: ListenDemoDeps;
  #generation = 0;
  #listen: ListenState | null = null;
  #audio: DemoAudio | null = null;
  #played = new Set<string>();
  #advancedFrom = new Set<number>();

  constructor(deps: ListenDemoDeps) {
    super(initialDemoState);
    this.#deps = deps;
  }

  #set(patch: Partial<ListenDemoState>): void {
    this.publish({ ...this.state, ...patch });
  }

  #view(): DemoView | null {
    return this.#listen ? demoView(this.state, this.#listen) : null;
  }

  async start(owner: string | null, projectId: string): Promise<void> {
    if (!owner || this.state.preparing) return;
    const generation = ++this.#generation;
    const current = () => generation === this.#generation;
    this.#set({ preparing: true, notice: null, scenarios: [], error: null, index: 0 });
    try {
      const catalog = await this.#deps.invoke("voice_demo_catalog", { owner });
      if (!current()) return;
      if (!catalog?.can_start) {
        this.#set({ notice: DEMO_EXHAUSTED });
        return;
      }
      this.#set({ started: true });
      if (!(await this.#deps.saveContext(projectId))) {
        if (current()) this.#set({ started: false });
        return;
      }
      if (!current()) return;
      const { scenarios } = await this.#deps.invoke("voice_demo_prepare", { owner, projectId });
      if (!current()) return;
      this.#played.clear();
      this.#advancedFrom.clear();
      this.#set({ scenarios: scenarios ?? [], index: 0, preparing: false });
      const first = this.state.scenarios[0];
      if (first) await this.#startScenario(first.id, false, generation);
    } catch (failure) {
      if (current()) this.#set({ started: false, notice: this.#deps.failureText(failure) });
    } finally {
      if (current()) this.#set({ preparing: false });
    }
  }

  async #startScenario(id: string, continuing: boolean, generation: number): Promise<void> {
    try {
      await this.#deps.startScenario(id, continuing);
    } catch (failure) {
      if (generation === this.#generation) this.#set({ error: this.#deps.failureText(failure) });
    }
  }

  async nextQuestion(): Promise<void> {
    const view = this.#view();
    const index = this.state.index;
    if (!view?.canAdvance || this.#advancedFrom.has(index)) return;
    this.#advancedFrom.add(index);
    const next = this.state.scenarios[index + 1];
    this.#set({ index: index + 1, error: null, playbackBlocked: false });
    await this.#startScenario(next.id, true, this.#generation);
  }

  async retry(): Promise<void> {
    const view = this.#view();
    if (!view?.current || this.state.retrying || view.limitReached) return;
    const generation = this.#generation;
    const session = this.#listen?.status.sessionId;
    if (session) this.#played.delete(session);
    this.#set({ error: null, playbackBlocked: false, retrying: true });
    await this.#startScenario(view.current.id, true, generation);
    if (generation === this.#generation) this.#set({ retrying: false });
  }

  /** Quits the demo: the audio stops, the program's preparation is cancelled and Listen stops. */
  async cancel(): Promise<void> {
    this.#clear(false);
    try {
      await this.#deps.invoke("voice_demo_cancel");
    } catch (failure) {
      console.warn("Could not cancel the demo preparation", failure);
    }
    await this.#deps.stopListen();
  }

  /** The owner or the project changed, or the workspace went away: the same without waiting. */
  reset(): void {
    const running = this.state.started || this.state.preparing;
    this.#clear(true);
    if (!running) return;
    void this.#deps.invoke("voice_demo_cancel").catch(() => {});
    void this.#deps.stopListen().catch(() => {});
  }

  #clear(withNotice: boolean): void {
    this.#generation += 1;
    this.#audio?.pause();
    this.#set({
      started: false,
      error: null,
      scenarios: [],
      retrying: false,
      preparing: false,
      playbackBlocked: false,
      ...(withNotice ? { notice: null } : {}),
    });
  }

  closeNotice(): void {
    this.#set({ notice: null });
  }

  /** The audio element of the current scenario (null when it goes). */
  attachAudio(audio: DemoAudio | null): void {
    this.#audio = audio;
    if (audio && this.#listen) this.listenChanged(this.#listen);
  }

  /** Plays the current question once its demo session listens; pauses while Listen is not active. */
  listenChanged(listen: ListenState): void {
    this.#listen = listen;
    const { status } = listen;
    const current = this.state.scenarios[this.state.index];
    const audio = this.#audio;
    if (!audio || !current) return;
    if (!status.active) {
      audio.pause();
      return;
    }
    if (status.demoScenarioId === current.id && status.phase === "listening" && status.sessionId && !this.#played.has(status.sessionId)) {
      this.#played.add(status.sessionId);
      this.play();
    }
  }

  /** Plays the question; "Play question" calls it with the user's gesture after a refused play. */
  play(): void {
    const audio = this.#audio;
    if (!audio) return;
    const generation = this.#generation;
    audio.play().then(
      () => generation === this.#generation && this.#set({ playbackBlocked: false, error: null }),
      (failure: unknown) => generation === this.#generation && this.#set({ playbackBlocked: true, error: this.#deps.failureText(failure) }),
    );
  }

  /** The question's audio has ended: the program feeds the same recording into the session. */
  async ended(): Promise<void> {
    const status = this.#listen?.status;
    const current = this.state.scenarios[this.state.index];
    if (!status || !current || status.demoScenarioId !== current.id || !status.active || !status.sessionId) return;
    const generation = this.#generation;
    try {
      await this.#deps.invoke("voice_demo_play", { sessionId: status.sessionId });
    } catch (failure) {
      if (generation === this.#generation) this.#set({ error: this.#deps.failureText(failure) });
    }
  }
}
