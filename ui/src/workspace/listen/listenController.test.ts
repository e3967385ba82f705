import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { ListenController, type VoiceStatus } from "./listenController";

let ipc: FakeIpc;

function status(patch: Partial<VoiceStatus> = {}): VoiceStatus {
  return {
    active: false,
    phase: "idle",
    sessionId: null,
    transcript: "",
    error: null,
    cloudConfigured: true,
    aiConfigured: true,
    transcriptionConfigured: true,
    transcriptionBackend: "cloud",
    ...patch,
  };
}

function answer(id: string, sessionId: string, patch: Record<string, unknown> = {}) {
  return {
    projectId: "p1",
    owner: "u1",
    batch: { captureId: id, status: "ok", tasks: [{ question: "Why?", title: "t", answer: "Because" }], noteTitle: "Why" },
    recognizedText: "Why?",
    sessionId,
    demoScenarioId: null,
    ...patch,
  };
}

/** Lets the promise chains of the fake program run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function controller(now = () => 1_000) {
  const track = vi.fn();
  const dispatch = vi.fn();
  const own = new ListenController({ requireOwner: () => Promise.resolve("u1"), knownOwner: () => "u1", track, now, randomId: () => "local-key", dispatch });
  const unmount = own.mount();
  return { own, track, dispatch, unmount };
}

beforeEach(() => {
  ipc = installFakeIpc("main");
  ipc.reply("voice_status", () => status());
  ipc.reply("cloud_voice_pending", () => []);
  ipc.reply("cloud_voice_acknowledge", () => null);
  ipc.reply("voice_stop", () => status());
});

describe("ListenController", () => {
  it("reads the status at mount and computes the deadline of a running session", async () => {
    ipc.reply("voice_status", () => status({ active: true, phase: "listening", sessionId: "s1", listenLimit: { minutes: 90, remainingMs: 60_000 } }));
    const { own } = controller(() => 5_000);
    await settle();
    expect(own.getSnapshot()).toMatchObject({ configurationLoaded: true, status: { phase: "listening", listenDeadlineAtMs: 65_000 } });
    ipc.send("voice-status-changed", status({ active: true, phase: "listening", sessionId: "s1", listenLimit: { minutes: 90, remainingMs: -5 } }));
    expect(own.getSnapshot().status.listenDeadlineAtMs).toBe(5_000);
    ipc.send("voice-status-changed", status({ active: true, phase: "listening", sessionId: "s1", listenLimit: { minutes: 90, remainingMs: null } }));
    expect(own.getSnapshot().status.listenDeadlineAtMs).toBeNull();
  });

  it("shows a failing status read as an error", async () => {
    ipc.reply("voice_status", () => Promise.reject("Listen is unavailable"));
    const { own } = controller();
    await settle();
    expect(own.getSnapshot()).toMatchObject({ configurationLoaded: true, status: { phase: "error", error: "Listen is unavailable" } });
  });

  it("starts with the owner, the project and the history, then follows the events", async () => {
    ipc.reply("voice_start", () => status({ active: true, phase: "connecting", sessionId: "s1" }));
    const { own, track } = controller();
    await settle();
    await own.start("p1", [{ question: "Q", answer: "A" }]);
    expect(ipc.calls.find((call) => call.command === "voice_start")!.args).toEqual({ owner: "u1", projectId: "p1", sessionHistory: [{ question: "Q", answer: "A" }] });
    expect(track).toHaveBeenCalledWith("mode_operation", { mode: "listen", phase: "started" });
    ipc.send("voice-status-changed", status({ active: true, phase: "answering", sessionId: "s1", transcript: "Why?" }));
    ipc.send("voice-answer-progress", { sessionId: "other", noteTitle: "x", text: "ignored" });
    ipc.send("voice-answer-progress", { sessionId: "s1", noteTitle: "Why", text: "Because" });
    expect(own.getSnapshot().answerProgress).toEqual({ sessionId: "s1", noteTitle: "Why", text: "Because" });
    ipc.send("voice-answer", answer("a1", "s1"));
    expect(own.getSnapshot()).toMatchObject({ answer: { batch: { captureId: "a1", cloudAction: { id: "a1", owner: "u1" } } }, answerProgress: null, answeredQuestion: "Why?", revision: 1 });
    ipc.send("voice-status-changed", status({ active: true, phase: "listening", sessionId: "s1" }));
    expect(own.getSnapshot()).toMatchObject({ answeredQuestion: null });
  });

  it("stopping while connecting resets at once and ignores the late start reply and events", async () => {
    const started = deferred<VoiceStatus>();
    const stopped = deferred<VoiceStatus>();
    ipc.reply("voice_start", () => started.promise);
    ipc.reply("voice_stop", () => stopped.promise);
    const { own, track } = controller();
    await settle();
    const start = own.start("p1", []);
    await settle();
    expect(own.getSnapshot().status.phase).toBe("connecting");
    const stop = own.stop();
    expect(own.getSnapshot().status).toMatchObject({ phase: "idle", active: false, sessionId: null });
    ipc.send("voice-status-changed", status({ active: true, phase: "listening", sessionId: "s1" }));
    expect(own.getSnapshot().status.phase).toBe("idle");
    stopped.resolve(status());
    await stop;
    started.resolve(status({ active: true, phase: "connecting", sessionId: "s1" }));
    await start;
    expect(own.getSnapshot().status).toMatchObject({ phase: "idle", active: false });
    expect(track.mock.calls.map((call) => call[1].phase)).toEqual(["started", "stop_requested", "cancelled", "succeeded"]);
  });

  it("a start while a stop is in flight waits for it and then starts", async () => {
    const stopped = deferred<VoiceStatus>();
    ipc.reply("voice_stop", () => stopped.promise);
    ipc.reply("voice_start", () => status({ active: true, phase: "listening", sessionId: "s2" }));
    const { own } = controller();
    await settle();
    void own.stop();
    const start = own.start("p1", []);
    expect(own.getSnapshot().status.phase).toBe("connecting");
    stopped.resolve(status());
    await start;
    expect(own.getSnapshot().status).toMatchObject({ phase: "listening", sessionId: "s2" });
  });

  it.each([
    ["a refused start", "LISTEN_ALREADY_ACTIVE", { phase: "error", error: "LISTEN_ALREADY_ACTIVE", active: false }, "failed"],
    ["a cancelled sign-in", "LOGIN_CANCELLED", { phase: "idle", error: null }, "cancelled"],
  ])("%s", async (_name, failure, expected, outcome) => {
    ipc.reply("voice_start", () => Promise.reject(failure));
    const { own, track } = controller();
    await settle();
    await own.start("p1", []);
    expect(own.getSnapshot().status).toMatchObject(expected);
    expect(track).toHaveBeenLastCalledWith("mode_operation", { mode: "listen", phase: outcome });
  });

  it("recovers pending answers at mount, queues them once each and moves on when acknowledged", async () => {
    ipc.reply("cloud_voice_pending", () => [
      { ...answer("a1", "old"), recordingStartedAt: "2026-01-01T10:00:00Z" },
      answer("a2", "old"),
      answer("a1", "old"),
    ]);
    const { own } = controller();
    await settle();
    expect(own.getSnapshot()).toMatchObject({ answer: { batch: { captureId: "a1" }, recovered: true }, revision: 1 });
    await own.acknowledgeAnswer("a1");
    expect(ipc.calls.find((call) => call.command === "cloud_voice_acknowledge")!.args).toEqual({ owner: "u1", id: "a1" });
    expect(own.getSnapshot()).toMatchObject({ answer: { batch: { captureId: "a2" } }, revision: 2 });
    await own.acknowledgeAnswer("a2");
    expect(own.getSnapshot()).toMatchObject({ answer: null, revision: 3 });
  });

  it("takes a live answer only for the running session and the current owner", async () => {
    ipc.reply("voice_start", () => status({ active: true, phase: "listening", sessionId: "s1" }));
    const { own } = controller();
    await settle();
    await own.start("p1", []);
    ipc.send("voice-answer", answer("a1", "s0"));
    ipc.send("voice-answer", answer("a2", "s1", { owner: "someone-else" }));
    expect(own.getSnapshot().answer).toBeNull();
    ipc.send("voice-answer", answer("a3", "s1", { demoScenarioId: "d1" }));
    expect(own.getSnapshot()).toMatchObject({ answer: { batch: { captureId: "a3" } }, demoAnswer: { batch: { captureId: "a3" } } });
  });

  it("counts a session with a live answer as a success once it stops cleanly", async () => {
    ipc.reply("voice_start", () => status({ active: true, phase: "listening", sessionId: "s1" }));
    const { own } = controller();
    await settle();
    await own.start("p1", []);
    ipc.send("voice-answer", answer("a1", "s1"));
    await own.stop();
    expect(own.getSnapshot().listenSuccesses).toBe(1);
  });

  it("finishing keeps the question being answered and shows a failing finish as an error", async () => {
    ipc.reply("voice_start", () => status({ active: true, phase: "answering", sessionId: "s1", transcript: "Why?" }));
    const finished = deferred<VoiceStatus>();
    ipc.reply("voice_finish_current_answer", () => finished.promise);
    const { own } = controller();
    await settle();
    await own.start("p1", []);
    const finish = own.finishCurrentAnswer();
    expect(own.getSnapshot().status).toMatchObject({ active: false, phase: "answering", transcript: "Why?" });
    finished.resolve(Promise.reject("Could not stop") as never);
    await finish;
    expect(own.getSnapshot().status).toMatchObject({ phase: "error", error: "Could not stop" });
  });

  it("raises the quota event for a credit failure of a cloud session, with the local key until the session is named", async () => {
    ipc.reply("voice_start", () => status({ active: false, phase: "error", error: "CREDITS_EXHAUSTED" }));
    const { own, dispatch } = controller();
    await settle();
    await own.start("p1", []);
    const quota = dispatch.mock.calls.map((call) => call[0]).find((event) => event.type === "kestro-quota-exhausted") as CustomEvent;
    expect(quota.detail).toEqual({ owner: "u1", id: "local-key", reason: "credits" });
    expect(dispatch.mock.calls.some((call) => call[0].type === "kestro-usage-changed")).toBe(true);
  });

  it("forgets the queued answers when the account changes and recovers for the new one", async () => {
    ipc.reply("cloud_voice_pending", () => [answer("a1", "old")]);
    const { own } = controller();
    await settle();
    expect(own.getSnapshot().answer).not.toBeNull();
    ipc.reply("account_me", () => ({ profile: { user_id: "u2", email: "e" } }));
    ipc.reply("cloud_voice_pending", (call) => [answer("b1", "old", { owner: call.args.owner })]);
    ipc.send("account-changed", null);
    expect(own.getSnapshot().answer).toBeNull();
    await settle();
    expect(own.getSnapshot().answer).toMatchObject({ owner: "u2", batch: { captureId: "b1" } });
  });
});
