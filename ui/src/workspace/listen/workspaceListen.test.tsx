import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import type { SessionsDocument, StoredSession } from "../../clients/sessions";
import { defaultSettings, type SettingsDocument } from "../../clients/settingsDocument";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { replyFocusAndShortcuts, stillWindow } from "../../testing/fakeWindowReplies";
import { summary } from "../context/testSummary";
import { MainWorkspace } from "../MainWorkspace";
import type { VoiceStatus } from "./listenController";

function status(patch: Partial<VoiceStatus> = {}): VoiceStatus {
  return { active: false, phase: "idle", sessionId: null, transcript: "", error: null, cloudConfigured: false, aiConfigured: true, transcriptionConfigured: true, transcriptionBackend: "cloud", ...patch };
}

const stored = (id: string, text = "", title = "Notes"): StoredSession => ({ id, title, text, contextId: `ctx-${id}`, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z" });

let ipc: FakeIpc;
let current: SettingsDocument;
let mutations: { type: string; session?: StoredSession }[];

function Workspace({ initial }: { initial: SettingsDocument }) {
  const [settings, setSettings] = useState(initial);
  current = settings;
  return (
    <MainWorkspace
      platform="linux"
      captureShowsBlankWindow={false}
      settings={settings}
      updateSettings={(change) => setSettings(change)}
      sessionContextId="context-1"
      ownerUserId="u1"
      window={stillWindow}
    />
  );
}

beforeEach(() => {
  mutations = [];
  ipc = installFakeIpc("main");
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  ipc.reply("system_date_time_preferences", () => ({ locale: "en-US", hour12: false }));
  const document_: SessionsDocument = { activeSessionId: null, orderInitialized: true, seededSessionIds: [], sessions: [stored("a", "notes"), stored("b", "other", "Other")] };
  ipc.reply("initialize_sessions_state", () => document_);
  ipc.reply("apply_sessions_mutations", (call) => {
    mutations.push(...(call.args.mutations as typeof mutations));
    return null;
  });
  ipc.reply("select_active_session", () => null);
  ipc.reply("voice_status", () => status());
  ipc.reply("voice_stop", () => status());
  ipc.reply("voice_start", () => status({ active: true, phase: "connecting", sessionId: "s1" }));
  replyFocusAndShortcuts(ipc);
});

const listenButton = () => screen.getByRole("button", { name: /Voice Assistant/ });

describe("Listen in the workspace", () => {
  it("asks for the disclosure on the first start only, then starts, counts down and stops", async () => {
    const user = userEvent.setup();
    render(<Workspace initial={defaultSettings} />);
    await user.click(await screen.findByRole("button", { name: /Listen for Questions/ }));
    const dialog = await screen.findByRole("alertdialog", { name: "Allow system audio listening?" });
    expect(within(dialog).getByText(/Kestro does not save the audio\./)).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(ipc.commands()).not.toContain("voice_start");

    await user.click(screen.getByRole("button", { name: /Listen for Questions/ }));
    await user.click(await screen.findByRole("button", { name: "Start listening" }));
    await waitFor(() => expect(ipc.commands()).toContain("voice_start"));
    expect(current.application.voiceCloudDisclosureAccepted).toBe(true);
    expect(ipc.calls.find((call) => call.command === "voice_start")!.args).toEqual({ owner: null, projectId: "context-1", sessionHistory: [] });
    expect(listenButton().getAttribute("aria-label")).toBe("Stop Voice Assistant");
    expect(listenButton().textContent).toContain("Starting Listen…");

    act(() => ipc.send("voice-status-changed", status({ active: true, phase: "listening", sessionId: "s1", listenLimit: { minutes: 90, remainingMs: 65_000 } })));
    expect(screen.getByRole("timer", { name: "Listen session time remaining" }).textContent).toBe("01:05");
    expect(screen.getByText("Waiting for a question…")).toBeTruthy();
    expect(listenButton().classList.contains("is-active")).toBe(true);

    await user.click(listenButton());
    await waitFor(() => expect(ipc.commands()).toContain("voice_stop"));
    // Nothing was asked: the run leaves its note saying so.
    await waitFor(() => expect(mutations.some((m) => m.type === "createSession" && m.session?.text === "No questions detected")).toBe(true));
    expect(mutations.find((m) => m.type === "createSession")!.session!.title).toBe("Empty Listen Session");
    expect(await screen.findByText("Listen stopped")).toBeTruthy();

    await user.click(listenButton());
    await waitFor(() => expect(ipc.commands().filter((name) => name === "voice_start")).toHaveLength(2));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("writes a live answer into the session Listen was started from and shows the streamed answer before it", async () => {
    const user = userEvent.setup();
    render(<Workspace initial={{ ...defaultSettings, application: { ...defaultSettings.application, voiceCloudDisclosureAccepted: true } }} />);
    await user.click(await screen.findByRole("button", { name: "Notes" }));
    await user.click(listenButton());
    await waitFor(() => expect(ipc.commands()).toContain("voice_start"));
    expect(ipc.calls.find((call) => call.command === "voice_start")!.args).toMatchObject({ projectId: "ctx-a" });
    act(() => ipc.send("voice-status-changed", status({ active: true, phase: "answering", sessionId: "s1", transcript: "What is a closure?" })));
    act(() => ipc.send("voice-answer-progress", { sessionId: "s1", noteTitle: "Closures", text: "A function with its scope" }));
    expect(await screen.findByText(/A function with its scope/)).toBeTruthy();
    expect(screen.getByText("Answering…")).toBeTruthy();
    act(() =>
      ipc.send("voice-answer", {
        projectId: "ctx-a",
        owner: null,
        batch: { captureId: "a1", status: "ok", tasks: [{ question: "What is a closure?", title: "Closures", answer: "A function with its scope." }], noteTitle: "Closures" },
        recognizedText: "What is a closure?",
        sessionId: "s1",
        demoScenarioId: null,
      }),
    );
    await waitFor(() => expect(mutations.some((m) => m.type === "updateSession" && m.session?.id === "a")).toBe(true));
    const written = mutations.find((m) => m.type === "updateSession" && m.session?.id === "a")!.session!;
    expect(written.text).toContain("A function with its scope.");
    expect(written.captureSessionKinds).toEqual(["listen"]);
    expect(written.captureSessionRecordingIds).toEqual(["s1"]);
  });
});

describe("switching sessions while listening", () => {
  it("stops Listen with its own notice and keeps the run bound to the session it started on", async () => {
    const user = userEvent.setup();
    render(<Workspace initial={{ ...defaultSettings, application: { ...defaultSettings.application, voiceCloudDisclosureAccepted: true } }} />);
    await user.click(await screen.findByRole("button", { name: "Notes" }));
    await user.click(listenButton());
    await waitFor(() => expect(ipc.commands()).toContain("voice_start"));
    act(() => ipc.send("voice-status-changed", status({ active: true, phase: "listening", sessionId: "s1" })));
    await user.click(screen.getByRole("button", { name: "Other" }));
    await waitFor(() => expect(ipc.commands()).toContain("voice_stop"));
    expect(await screen.findByText("Listen stopped when you switched sessions")).toBeTruthy();
    // The empty run is recorded in the session Listen started on, not in the one now shown.
    await waitFor(() => expect(mutations.some((m) => m.type === "updateSession" && m.session?.id === "a")).toBe(true));
    expect(mutations.find((m) => m.type === "updateSession" && m.session?.id === "a")!.session!.text).toContain("No questions detected");
    expect(mutations.some((m) => m.session?.id === "b")).toBe(false);
  });
});

describe("the listen demo in the workspace", () => {
  it("prepares from the launcher, plays the first question in a demo session, and quits from the footer", async () => {
    const user = userEvent.setup();
    ipc.reply("voice_demo_catalog", () => ({ can_start: true }));
    ipc.reply("voice_demo_prepare", () => ({ scenarios: [{ id: "q1", question: "First?", audio_base64: "UklGRg==" }, { id: "q2", question: "Second?", audio_base64: "UklGRg==" }] }));
    ipc.reply("voice_demo_cancel", () => null);
    ipc.reply("voice_start", () => status({ active: true, phase: "connecting", sessionId: "d1", demoScenarioId: "q1" }));
    render(<Workspace initial={defaultSettings} />);
    await user.click(await screen.findByRole("button", { name: "No call? Try a demo" }));
    await waitFor(() => expect(ipc.commands()).toContain("voice_start"));
    expect(ipc.calls.find((call) => call.command === "voice_start")!.args).toMatchObject({ owner: null, demoScenarioId: "q1" });
    // No disclosure for the demo, and the footer offers only quitting.
    expect(screen.queryByRole("alertdialog")).toBeNull();
    const quit = await screen.findByRole("button", { name: "Quit Demo" });
    expect(screen.queryByRole("button", { name: /Voice Assistant/ })).toBeNull();
    expect(document.querySelector("audio")?.getAttribute("src")).toBe("data:audio/wav;base64,UklGRg==");
    await user.click(quit);
    await waitFor(() => expect(ipc.commands()).toEqual(expect.arrayContaining(["voice_demo_cancel", "voice_stop"])));
    expect(screen.queryByRole("button", { name: "Quit Demo" })).toBeNull();
  });

  it("shows the unavailable notice when no demo is left", async () => {
    const user = userEvent.setup();
    ipc.reply("voice_demo_catalog", () => ({ can_start: false }));
    render(<Workspace initial={defaultSettings} />);
    await user.click(await screen.findByRole("button", { name: "No call? Try a demo" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Demo unavailable" });
    expect(within(dialog).getByText("You have used all your demo sessions. Try Listen in a real interview or call.")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
