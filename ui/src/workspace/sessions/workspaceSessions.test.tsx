import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { programSessions, SEND_DELAY_MS, type SessionsClientDeps, type SessionsDocument, type StoredSession } from "../../clients/sessions";
import { defaultSettings } from "../../clients/settingsDocument";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { stillWindow } from "../../testing/fakeWindowReplies";
import { summary } from "../context/testSummary";
import { MainWorkspace } from "../MainWorkspace";

function stored(id: string, title: string, contextId: string, ownerUserId?: string, text = ""): StoredSession {
  return { id, title, text, contextId, ownerUserId, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z" };
}

const document_: SessionsDocument = {
  activeSessionId: "b",
  orderInitialized: true,
  seededSessionIds: [],
  sessions: [stored("a", "Mine", "ctx-a", "u1", "my notes"), stored("b", "Theirs", "ctx-b", "u2"), stored("c", "", "ctx-c")],
};

let ipc: FakeIpc;
beforeEach(() => {
  ipc = installFakeIpc("main");
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  ipc.reply("system_date_time_preferences", () => ({ locale: "en-US", hour12: false }));
  ipc.reply("voice_status", () => ({ active: false, phase: "idle", sessionId: null, transcript: "", error: null, cloudConfigured: false }));
  ipc.reply("initialize_sessions_state", () => document_);
  ipc.reply("apply_sessions_mutations", () => null);
  ipc.reply("select_active_session", () => null);
  ipc.reply("project_context_clone", () => null);
  ipc.reply("project_context_discard", () => null);
});

/** The program's sessions commands with the send delay's timers run by the test. */
function heldTimers() {
  const pending = new Map<number, { callback: () => void; ms: number }>();
  let next = 0;
  const deps: SessionsClientDeps = {
    ...programSessions,
    setTimeout: (callback, ms) => (pending.set(++next, { callback, ms }), next),
    clearTimeout: (handle) => void pending.delete(handle as number),
  };
  const fire = () => {
    const due = [...pending];
    pending.clear();
    for (const [, timer] of due) timer.callback();
    return due.map(([, timer]) => timer.ms);
  };
  return { deps, fire };
}

function renderWorkspace(sessionsDeps?: SessionsClientDeps) {
  const changes: string[] = [];
  render(
    <MainWorkspace
      platform="linux"
      captureShowsBlankWindow={false}
      settings={defaultSettings}
      updateSettings={() => {}}
      sessionContextId="session-current"
      onSessionContextIdChange={(id) => changes.push(id)}
      ownerUserId="u1"
      window={stillWindow}
      sessionsDeps={sessionsDeps}
    />,
  );
  return changes;
}

const argsOf = (command: string) => ipc.calls.filter((call) => call.command === command).map((call) => call.args);

describe("sessions in the workspace", () => {
  it("lists the account's sessions, opens the launcher first, and edits a chosen note", async () => {
    const timers = heldTimers();
    renderWorkspace(timers.deps);
    await screen.findByRole("option", { name: "Mine" });
    expect(screen.getAllByRole("option").map((option) => option.textContent)).toEqual(["Mine", "Untitled session"]);
    expect(screen.getByRole("button", { name: /Listen for Questions/ })).toBeTruthy();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Start a new session");

    fireEvent.click(screen.getByRole("button", { name: "Mine" }));
    const editor = screen.getByRole("textbox", { name: "Note text" }) as HTMLTextAreaElement;
    expect(editor.value).toBe("my notes");
    expect(screen.getByRole("button", { name: "Mine. Rename…" })).toBeTruthy();
    fireEvent.change(editor, { target: { value: "my notes!" } });
    fireEvent.change(editor, { target: { value: "my notes!!" } });
    expect(argsOf("apply_sessions_mutations")).toHaveLength(0);
    expect(timers.fire()).toEqual([SEND_DELAY_MS]);
    await waitFor(() => expect(argsOf("apply_sessions_mutations")).toHaveLength(1));
    const { mutations } = argsOf("apply_sessions_mutations")[0] as { mutations: { type: string; session?: StoredSession; sessionId?: string }[] };
    expect(mutations.map((mutation) => mutation.type)).toEqual(["selectSession", "updateSession"]);
    expect(mutations[1].session?.text).toBe("my notes!!");
  });

  it("starts a new session with a copy of the displayed session's context and keeps a context still in use", async () => {
    const changes = renderWorkspace();
    fireEvent.click(await screen.findByRole("button", { name: "Mine" }));
    await userEvent.click(screen.getByRole("button", { name: "More actions" }));
    await userEvent.click(await screen.findByRole("menuitem", { name: "New session" }));
    await waitFor(() => expect(changes).toHaveLength(1));
    expect(changes[0]).toMatch(/^session-[0-9a-f-]{36}$/);
    expect(argsOf("project_context_clone")).toEqual([{ sourceProjectId: "ctx-a", targetProjectId: changes[0] }]);
    expect(argsOf("project_context_discard")).toEqual([]);
    expect(screen.getByRole("button", { name: /Listen for Questions/ })).toBeTruthy();
  });

  it("shows a failed load as an error toast", async () => {
    ipc.reply("initialize_sessions_state", () => {
      throw new Error("store unreadable");
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    renderWorkspace();
    await waitFor(() => expect(logged).toHaveBeenCalledWith("Could not load Kestro sessions", expect.anything()));
    expect(await screen.findByText("store unreadable")).toBeTruthy();
    expect(screen.queryAllByRole("option")).toHaveLength(0);
    expect(screen.getByText("No sessions yet")).toBeTruthy();
  });
});
