import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { invokeCommand } from "../../shared/ipc";
import { initialListenState, initialListenStatus, type ListenState, type ListenStatus, type VoiceAnswer } from "../listen/listenController";
import { demoView, ListenDemoController, type ListenDemoDeps } from "./listenDemoController";

let ipc: FakeIpc;
const scenarios = [
  { id: "q1", question: "First?", audio_base64: "UklGRg==" },
  { id: "q2", question: "Second?", audio_base64: "UklGRg==" },
];

function setup() {
  const deps = {
    invoke: invokeCommand,
    startScenario: vi.fn((_id: string, _continuing: boolean) => Promise.resolve()),
    saveContext: vi.fn((_projectId: string) => Promise.resolve(true)),
    stopListen: vi.fn(() => Promise.resolve()),
    failureText: (failure: unknown) => String(failure),
  } satisfies ListenDemoDeps;
  const demo = new ListenDemoController(deps);
  const audio = { play: vi.fn(() => Promise.resolve()), pause: vi.fn() };
  return { demo, deps, audio };
}

function listen(status: Partial<ListenStatus>, patch: Partial<ListenState> = {}): ListenState {
  return { ...initialListenState, status: { ...initialListenStatus, ...status }, ...patch };
}

const demoAnswer = (scenario: string) => ({ demoScenarioId: scenario, batch: { captureId: "a" } }) as unknown as VoiceAnswer;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  ipc = installFakeIpc("main");
  ipc.reply("voice_demo_catalog", () => ({ can_start: true }));
  ipc.reply("voice_demo_prepare", () => ({ scenarios }));
  ipc.reply("voice_demo_cancel", () => null);
  ipc.reply("voice_demo_play", () => null);
});

describe("ListenDemoController", () => {
  it("prepares the scenarios, plays the first question once its session listens, then feeds it to the session", async () => {
    const { demo, deps, audio } = setup();
    await demo.start("u1", "p1");
    expect(deps.saveContext).toHaveBeenCalledWith("p1");
    expect(ipc.calls.find((call) => call.command === "voice_demo_prepare")!.args).toEqual({ owner: "u1", projectId: "p1" });
    expect(deps.startScenario).toHaveBeenCalledWith("q1", false);
    expect(demo.getSnapshot()).toMatchObject({ started: true, preparing: false, index: 0 });
    demo.attachAudio(audio);
    demo.listenChanged(listen({ active: true, phase: "connecting", demoScenarioId: "q1", sessionId: "d1" }));
    expect(audio.play).not.toHaveBeenCalled();
    demo.listenChanged(listen({ active: true, phase: "listening", demoScenarioId: "q1", sessionId: "d1" }));
    demo.listenChanged(listen({ active: true, phase: "listening", demoScenarioId: "q1", sessionId: "d1", transcript: "First" }));
    expect(audio.play).toHaveBeenCalledTimes(1);
    await demo.ended();
    expect(ipc.calls.find((call) => call.command === "voice_demo_play")!.args).toEqual({ sessionId: "d1" });
  });

  it("shows the exhausted notice when the catalog says no, and the failure text when preparing fails", async () => {
    ipc.reply("voice_demo_catalog", () => ({ can_start: false }));
    const { demo, deps } = setup();
    await demo.start("u1", "p1");
    expect(demo.getSnapshot()).toMatchObject({ notice: "DEMO_EXHAUSTED", started: false, preparing: false });
    expect(deps.saveContext).not.toHaveBeenCalled();
    ipc.reply("voice_demo_catalog", () => ({ can_start: true }));
    ipc.reply("voice_demo_prepare", () => Promise.reject("DEMO_SCENARIO_UNAVAILABLE"));
    await demo.start("u1", "p1");
    expect(demo.getSnapshot()).toMatchObject({ notice: "DEMO_SCENARIO_UNAVAILABLE", started: false });
  });

  it("ignores a second start while preparing", async () => {
    const { demo } = setup();
    const first = demo.start("u1", "p1");
    await demo.start("u1", "p1");
    await first;
    expect(ipc.commands().filter((name) => name === "voice_demo_catalog")).toHaveLength(1);
  });

  it("offers the next question only once the current answer has been written, and advances once", async () => {
    const { demo, deps } = setup();
    await demo.start("u1", "p1");
    const waiting = listen({ active: false, phase: "idle" }, { demoAnswer: demoAnswer("q1"), answer: demoAnswer("q1") });
    demo.listenChanged(waiting);
    expect(demoView(demo.getSnapshot(), waiting)).toMatchObject({ answered: false, canAdvance: false, inProgress: true });
    await demo.nextQuestion();
    expect(demo.getSnapshot().index).toBe(0);
    const written = listen({ active: false, phase: "idle" }, { demoAnswer: demoAnswer("q1"), answer: null });
    demo.listenChanged(written);
    expect(demoView(demo.getSnapshot(), written)).toMatchObject({ answered: true, canAdvance: true });
    await Promise.all([demo.nextQuestion(), demo.nextQuestion()]);
    expect(demo.getSnapshot().index).toBe(1);
    expect(deps.startScenario.mock.calls).toEqual([["q1", false], ["q2", true]]);
    const last = listen({ active: false }, { demoAnswer: demoAnswer("q2"), answer: null });
    expect(demoView(demo.getSnapshot(), last)).toMatchObject({ finished: true, canAdvance: false, inProgress: false });
  });

  it("retries a failed question, but not at the attempt limit", async () => {
    const { demo, deps } = setup();
    await demo.start("u1", "p1");
    demo.listenChanged(listen({ phase: "error", error: "DEMO_INPUT_LIMIT", demoScenarioId: "q1" }));
    await demo.retry();
    expect(deps.startScenario).toHaveBeenLastCalledWith("q1", true);
    expect(demo.getSnapshot().retrying).toBe(false);
    demo.listenChanged(listen({ phase: "error", error: "DEMO_RETRY_LIMIT", demoScenarioId: "q1" }));
    await demo.retry();
    expect(deps.startScenario).toHaveBeenCalledTimes(2);
  });

  it("turns a refused play into the Play question state, cleared by a play with a gesture", async () => {
    const { demo, audio } = setup();
    await demo.start("u1", "p1");
    audio.play.mockImplementationOnce(() => Promise.reject("NotAllowedError"));
    demo.attachAudio(audio);
    demo.listenChanged(listen({ active: true, phase: "listening", demoScenarioId: "q1", sessionId: "d1" }));
    await settle();
    expect(demo.getSnapshot()).toMatchObject({ playbackBlocked: true, error: "NotAllowedError" });
    demo.play();
    await settle();
    expect(demo.getSnapshot()).toMatchObject({ playbackBlocked: false, error: null });
  });

  it("quitting while a question plays pauses the audio, cancels the preparation and stops Listen", async () => {
    const { demo, deps, audio } = setup();
    await demo.start("u1", "p1");
    demo.attachAudio(audio);
    demo.listenChanged(listen({ active: true, phase: "listening", demoScenarioId: "q1", sessionId: "d1" }));
    await demo.cancel();
    expect(audio.pause).toHaveBeenCalled();
    expect(ipc.commands()).toContain("voice_demo_cancel");
    expect(deps.stopListen).toHaveBeenCalled();
    expect(demo.getSnapshot()).toMatchObject({ started: false, scenarios: [], preparing: false });
  });

  it("drops the results of a demo quit while it was being prepared", async () => {
    let prepared!: (value: { scenarios: typeof scenarios }) => void;
    ipc.reply("voice_demo_prepare", () => new Promise((resolve) => (prepared = resolve)));
    const { demo, deps } = setup();
    const start = demo.start("u1", "p1");
    await settle();
    await demo.cancel();
    prepared({ scenarios });
    await start;
    expect(demo.getSnapshot()).toMatchObject({ started: false, scenarios: [] });
    expect(deps.startScenario).not.toHaveBeenCalled();
  });
});
