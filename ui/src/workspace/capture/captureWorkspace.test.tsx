import { configure, fireEvent, getConfig, render, screen, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { SessionsDocument, StoredSession } from "../../clients/sessions";
import { defaultSettings } from "../../clients/settingsDocument";
import { modeToast } from "../../controls/modeToast";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { replyFocusAndShortcuts, stillWindow } from "../../testing/fakeWindowReplies";
import { summary } from "../context/testSummary";
import { MainWorkspace } from "../MainWorkspace";
import { CloudOperation, RECORD_PREFIX } from "./cloudOperation";

const source = { provider: "groq", model: "m" };
const answered: StoredSession = {
  id: "s1",
  title: "Maths",
  contextId: "ctx-1",
  ownerUserId: "u1",
  readOnly: true,
  text: "**What is 2+2?**\n\n5",
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  captureSessionStarts: [0],
  captureSessionKinds: ["screen"],
  captureSessionTimestamps: ["2026-01-01T00:00:00Z"],
  captureSessionQuestions: [["What is 2+2?"]],
};
const sessionsDocument: SessionsDocument = { activeSessionId: null, orderInitialized: true, seededSessionIds: [], sessions: [answered] };

let ipc: FakeIpc;
const argsOf = (command: string) => ipc.calls.filter((call) => call.command === command).map((call) => call.args);
const records = () => Object.keys(localStorage).filter((key) => key.startsWith(RECORD_PREFIX));
const content = (recognizedText: string) => ({ captureId: "c1", recognizedText, textBlockCount: 1, captureMs: 3, postCaptureMs: 1, ocrMs: 1 });
const written = () =>
  argsOf("apply_sessions_mutations").flatMap((args) => (args as { mutations: { type: string; session?: StoredSession }[] }).mutations);

// A capture crosses the whole workspace and many replies of the program; on a busy machine (the
// whole suite at once) that takes seconds, so the waits for its outcome are long ones.
const FLOW_WAIT_MS = 15_000;
let previousWait = 0;
beforeAll(() => {
  previousWait = getConfig().asyncUtilTimeout;
  configure({ asyncUtilTimeout: FLOW_WAIT_MS });
});
afterAll(() => configure({ asyncUtilTimeout: previousWait }));

beforeEach(() => {
  localStorage.clear();
  modeToast.hide("session");
  ipc = installFakeIpc("main");
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  replyFocusAndShortcuts(ipc);
  ipc.reply("system_date_time_preferences", () => ({ locale: "en-US", hour12: false }));
  ipc.reply("initialize_sessions_state", () => sessionsDocument);
  ipc.reply("apply_sessions_mutations", () => null);
  ipc.reply("select_active_session", () => null);
  ipc.reply("autopilot_status", () => ({ cloudConfigured: true, apiKeyConfigured: false, supportedOutputLanguages: null }));
  ipc.reply("account_session", () => "u1");
  ipc.reply("account_me", () => ({ profile: { user_id: "u1", email: "ada@example.com" } }));
  ipc.reply("autopilot_capture_content", () => content("What is the capital of France?"));
  ipc.reply("autopilot_cloud_input", () => "input");
  ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source, error_code: null }));
  ipc.reply("autopilot_cloud_result", () => ({
    captureId: "c1",
    status: "ok",
    noteTitle: "Geography",
    tasks: [{ question: "What is the capital of France?", title: "Capital", answer: "Paris." }],
  }));
});

function renderWorkspace() {
  render(
    <MainWorkspace
      platform="linux"
      captureShowsBlankWindow={false}
      settings={defaultSettings}
      updateSettings={() => {}}
      sessionContextId="ctx-new"
      ownerUserId="u1"
      window={stillWindow}
    />,
  );
}

describe("capture answers in the workspace", { timeout: 4 * FLOW_WAIT_MS }, () => {
  it("saves the answer of a launcher capture in a new session, shows it, and settles its cloud operation once saved", async () => {
    renderWorkspace();
    await screen.findByRole("option", { name: "Maths" });
    fireEvent.click(screen.getByRole("button", { name: /Capture Entire Screen/ }));

    await waitFor(() => expect(written().some((mutation) => mutation.type === "createSession")).toBe(true));
    const created = written().find((mutation) => mutation.type === "createSession")!.session!;
    expect(created).toMatchObject({ contextId: "ctx-new", ownerUserId: "u1", captureSessionKinds: ["screen"] });
    expect(created.cloudActionIds).toEqual([created.id]);
    expect(created.text).toContain("Paris.");
    expect(argsOf("autopilot_cloud_input")[0]).toMatchObject({ captureId: "c1", projectId: "ctx-new", sessionHistory: [] });
    await waitFor(() => expect(records()).toEqual([]));
    expect(await screen.findByText("Paris.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Capture" })).toBeTruthy();
  });

  it("tells when nothing could be answered, and offers a selection when the question was cut off", async () => {
    ipc.reply("autopilot_capture_content", () => content("   "));
    renderWorkspace();
    await screen.findByRole("option", { name: "Maths" });
    fireEvent.click(screen.getByRole("button", { name: /Capture Entire Screen/ }));
    expect(await screen.findByText("No suitable content for analysis was found")).toBeTruthy();
    expect(argsOf("autopilot_cloud_input")).toEqual([]);

    ipc.reply("autopilot_capture_content", () => content("What is the capital of"));
    ipc.reply("autopilot_cloud_result", () => ({ captureId: "c1", status: "needs_recapture", noteTitle: "Cut", tasks: [] }));
    fireEvent.click(screen.getByRole("button", { name: /Capture Entire Screen/ }));
    expect(await screen.findByText("Part of the question is cut off or unreadable. Show all of it and capture again, or select its area.")).toBeTruthy();
    expect(records()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Select area" }));
    await waitFor(() => expect(argsOf("autopilot_capture_content")).toHaveLength(3));
    expect(argsOf("autopilot_capture_content")[2]).toEqual({ captureMode: "selection", captureWindow: "main" });
  });

  it("regenerates an answer in place, resuming the same cloud action after a network failure", async () => {
    ipc.reply("autopilot_regeneration_input", () => "again");
    ipc.reply("cloud_action_start", () => Promise.reject({ code: "NETWORK_UNAVAILABLE", rejected: false }));
    renderWorkspace();
    fireEvent.click(await screen.findByRole("button", { name: "Maths" }));
    fireEvent.click(await screen.findByRole("button", { name: "Regenerate answer" }));
    await waitFor(() => expect(records()).toHaveLength(1));
    await waitFor(() => expect((screen.getByRole("button", { name: "Regenerate answer" }) as HTMLButtonElement).disabled).toBe(false));

    const actionId = JSON.parse(localStorage.getItem(records()[0])!).actionId as string;
    ipc.reply("cloud_action_get", () => ({ id: actionId, status: "completed", result: "{}", source, error_code: null }));
    ipc.reply("autopilot_cloud_result", () => ({ captureId: actionId, status: "ok", noteTitle: "Maths", tasks: [{ question: "What is 2+2?", title: "Sum", answer: "4" }] }));
    fireEvent.click(screen.getByRole("button", { name: "Regenerate answer" }));
    await waitFor(() => expect(written().some((mutation) => mutation.type === "updateSession")).toBe(true));
    expect(argsOf("cloud_action_start")).toHaveLength(1);
    const updated = written().find((mutation) => mutation.type === "updateSession")!.session!;
    expect(updated.text).toBe("**What is 2+2?**\n\n4");
    expect(updated.cloudActionIds).toEqual([actionId]);
    await waitFor(() => expect(records()).toEqual([]));
  });

  it("asks a running cloud action to stop on Escape and keeps its record until the action ends", async () => {
    let finish!: () => void;
    ipc.reply("cloud_action_cancel", () => null);
    ipc.reply("cloud_action_start", (call) => {
      const id = (call.args.request as { id: string }).id;
      return new Promise((resolve) => {
        finish = () => resolve({ id, status: "cancelled", result: null, source: null, error_code: "ACTION_CANCELLED" });
      });
    });
    renderWorkspace();
    await screen.findByRole("option", { name: "Maths" });
    fireEvent.click(screen.getByRole("button", { name: /Capture Entire Screen/ }));
    expect(await screen.findByText("Analyzing captured content…")).toBeTruthy();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    fireEvent.keyDown(window, { key: "Escape" });
    focused.mockRestore();
    await waitFor(() => expect(argsOf("cloud_action_cancel")).toHaveLength(1));
    expect(records()).toHaveLength(1);
    finish();
    await waitFor(() => expect(records()).toEqual([]));
    expect(await screen.findByRole("button", { name: /Capture Entire Screen/ })).toBeTruthy();
    expect(written().filter((mutation) => mutation.type !== "selectSession")).toEqual([]);
  });

  it("saves a recovered answer of an earlier capture of the project once, into the latest session of that project", async () => {
    const earlier = new CloudOperation(localStorage, "u1", JSON.stringify(["ctx-1", "c0"]));
    ipc.reply("cloud_action_start", () => Promise.reject({ code: "NETWORK_UNAVAILABLE", rejected: false }));
    await earlier.start({ kind: "screen", session_id: null, text: "t" }, () => {}).catch(() => {});
    const recoveredId = earlier.pending()!.actionId;
    ipc.reply("cloud_action_get", () => ({ id: recoveredId, status: "completed", result: "{}", source, error_code: null }));
    ipc.reply("cloud_action_start", (call) => ({ id: (call.args.request as { id: string }).id, status: "completed", result: "{}", source, error_code: null }));
    ipc.reply("autopilot_cloud_result", (call) => ({
      captureId: String(call.args.captureId),
      status: "ok",
      noteTitle: "Geography",
      tasks: [{ question: call.args.captureId === "c0" ? "Earlier?" : "Now?", title: "t", answer: "A" }],
    }));
    renderWorkspace();
    fireEvent.click(await screen.findByRole("button", { name: "Maths" }));
    fireEvent.click(screen.getByRole("button", { name: "Capture" }));
    await waitFor(() => expect(records()).toEqual([]));
    const updates = written().filter((mutation) => mutation.type === "updateSession");
    const last = updates[updates.length - 1].session!;
    expect(last.id).toBe("s1");
    expect(last.cloudActionIds).toHaveLength(2);
    expect(last.cloudActionIds).toContain(recoveredId);
    expect(last.text.match(/\*\*Earlier\?\*\*/g)).toHaveLength(1);
    expect(last.text).toContain("**Now?**");
  });
});
