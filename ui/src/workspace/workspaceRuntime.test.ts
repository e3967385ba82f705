// The workspace program's reactions across its features, without React: the program is driven
// through its actions and the fake program's events, and the sessions it writes are read from the
// mutations the page sent.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { defaultSettings } from "../clients/settingsDocument";
import { modeToast } from "../controls/modeToast";
import { i18n } from "../shared/i18n";
import type { CaptureWindow, SessionHistoryTurn } from "../shared/commands";
import { installWorkspaceProgram, listenAllowed, stored, voiceStatus, type WorkspaceProgram } from "../testing/workspaceProgram";
import { CaptureController } from "./capture/captureController";
import type { CaptureBatch, CaptureMode } from "./capture/cloudCapture";
import type { VoiceStatus } from "./listen/listenController";
import { WorkspaceRuntime, type WorkspaceEnvironment } from "./workspaceRuntime";

/** A capture controller whose runs the test plays: started, then answered. */
class PlayedCapture extends CaptureController {
  readonly runs: { projectId: string; mode: CaptureMode }[] = [];

  override async capture(projectId: string, mode: CaptureMode, _history: SessionHistoryTurn[], _window?: CaptureWindow): Promise<void> {
    this.runs.push({ projectId, mode });
    this.publish({ ...this.getSnapshot(), captureMode: mode, captureOperationActive: true, phase: "thinking" });
  }

  answer(batch: CaptureBatch): void {
    const state = this.getSnapshot();
    this.publish({ ...state, captureOperationActive: false, phase: "answered", batch, revision: state.revision + 1 });
  }
}

let program: WorkspaceProgram;
let runtime: WorkspaceRuntime;
let capture: PlayedCapture;
let unmount: () => void;

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function until(check: () => boolean): Promise<void> {
  await vi.waitFor(() => expect(check()).toBe(true));
}

function environment(patch: Partial<WorkspaceEnvironment> = {}): WorkspaceEnvironment {
  return {
    t: i18n.t.bind(i18n) as WorkspaceEnvironment["t"],
    ownerUserId: "user-ada",
    sessionContextId: "ctx-current",
    setSessionContextId: () => {},
    settings: listenAllowed(structuredClone(defaultSettings)),
    updateSettings: () => {},
    guard: (action) => action(),
    demoExitOpen: false,
    ...patch,
  };
}

const status = (patch: Partial<VoiceStatus>) => program.ipc.send("voice-status-changed", voiceStatus(patch));
const written = (id: string) => program.mutations.filter((mutation) => mutation.type === "updateSession" && mutation.session?.id === id);

function answer(captureId: string, sessionId = "s1") {
  return {
    projectId: "ctx-a",
    owner: null,
    batch: { captureId, status: "ok", tasks: [{ question: "What is a closure?", title: "Closures", answer: "A function with its scope." }], noteTitle: "Closures" },
    recognizedText: "What is a closure?",
    sessionId,
    demoScenarioId: null,
  };
}

/** Shows session `a` as the user would and starts Listen on it, until it listens. */
async function listenOnA(): Promise<void> {
  runtime.selectSession("a");
  runtime.toggleListen();
  await until(() => program.calls("voice_start").length === 1);
  status({ active: true, phase: "listening", sessionId: "s1" });
}

beforeEach(async () => {
  localStorage.clear();
  program = installWorkspaceProgram({ sessions: [stored("a", "Notes"), stored("b", "Other")] });
  program.ipc.reply("autopilot_status", () => ({ cloudConfigured: false, apiKeyConfigured: true, supportedOutputLanguages: null }));
  program.ipc.reply("cloud_voice_acknowledge", () => null);
  capture = new PlayedCapture(localStorage, () => 0, () => Promise.resolve("user-ada"));
  runtime = new WorkspaceRuntime({ capture, state: { locale: "en-US" } });
  runtime.configure(environment());
  unmount = runtime.mount();
  runtime.follow("user-ada", "ctx-current");
  await until(() => runtime.sessions.getSnapshot().isLoaded && runtime.capture.getSnapshot().configurationLoaded);
});

afterEach(async () => {
  unmount();
  modeToast.hide("session");
  modeToast.hide("listen");
  await settle();
});

describe("the workspace program's reactions", () => {
  it("writes a Listen answer into the session Listen started on, then acknowledges it, even after the user showed another", async () => {
    await listenOnA();
    expect(runtime.state.getSnapshot().listen).toMatchObject({ engaged: true, answering: false });
    status({ active: true, phase: "answering", sessionId: "s1" });
    expect(runtime.state.getSnapshot().listen).toMatchObject({ engaged: true, answering: true });

    program.ipc.send("voice-answer", answer("a1"));
    expect(written("a")).toHaveLength(1);
    expect(written("a")[0].session!.text).toContain("A function with its scope.");
    expect(runtime.flows.getSnapshot().listenBinding).toMatchObject({ noteId: "a", sessionId: "s1" });
    // Acknowledged once the sessions reached the program: the next answer becomes current.
    await until(() => runtime.listen.getSnapshot().answer === null);
    expect(program.calls("voice_stop")).toHaveLength(0);
  });

  it.each([
    ["listening", "voice_stop"],
    ["answering", "voice_finish_current_answer"],
  ] as const)("when the user shows another session while Listen is %s, calls %s and writes the run's end into its own session", async (phase, command) => {
    await listenOnA();
    status({ active: true, phase, sessionId: "s1" });
    runtime.selectSession("b");
    await until(() => program.calls(command).length === 1);
    expect(modeToast.getSnapshot()?.content).toMatchObject({ message: "Listen stopped when you switched sessions" });
    if (phase === "answering") status({ active: false, phase: "idle", sessionId: null });
    await until(() => written("a").length === 1);
    expect(written("a")[0].session!.text).toContain("No questions detected");
    expect(program.mutations.some((mutation) => mutation.session?.id === "b")).toBe(false);
    // The run ended: its end stays where it was written, the shown session stays the user's.
    expect(runtime.flows.getSnapshot()).toMatchObject({ listenBinding: null, displayedId: "b" });
  });

  it("takes no session Listen shows itself for a switch: a run from the launcher ends in a new session it shows", async () => {
    runtime.toggleListen();
    await until(() => program.calls("voice_start").length === 1);
    status({ active: true, phase: "listening", sessionId: "s1" });
    program.ipc.send("voice-answer", answer("a1"));
    const created = program.mutations.find((mutation) => mutation.type === "createSession")?.session;
    await until(() => runtime.listen.getSnapshot().answer === null);
    expect(runtime.flows.getSnapshot().displayedId).toBe(created?.id);
    expect(program.calls("voice_stop")).toHaveLength(0);
  });

  it("counts a capture as running from its start to its answer, which goes into the shown session", async () => {
    runtime.selectSession("b");
    expect(runtime.state.getSnapshot().captureRunning).toBe(false);
    runtime.startSelection();
    await until(() => capture.runs.length === 1);
    expect(capture.runs[0]).toEqual({ projectId: "ctx-b", mode: "selection" });
    expect(runtime.state.getSnapshot().captureRunning).toBe(true);
    // Listen does not start while a capture runs.
    runtime.toggleListen();
    capture.answer({ captureId: "c1", status: "ok", noteTitle: "Sum", tasks: [{ question: "2+2?", title: "Sum", answer: "4" }] } as CaptureBatch);
    expect(runtime.state.getSnapshot().captureRunning).toBe(false);
    // Written into the sessions document at once (sent to the program after the client's delay).
    expect(runtime.sessions.getSession("b")!.text).toContain("4");
    expect(runtime.flows.getSnapshot()).toMatchObject({ captureEngaged: false, captureTarget: null, displayedId: "b" });
    await settle();
    expect(program.calls("voice_start")).toHaveLength(0);
  });
});
