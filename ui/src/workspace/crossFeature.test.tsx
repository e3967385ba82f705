// What one feature of the workspace does while another runs, with the whole window mounted: Escape
// and "New session" while Listen runs, answering again while Listen answers, and the low-credit
// notice of a running Listen.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { modeToast } from "../controls/modeToast";
import { ADA, freeAccount, installWorkspaceProgram, listenAllowed, stored, voiceStatus, type WorkspaceProgram } from "../testing/workspaceProgram";
import type { VoiceStatus } from "./listen/listenController";
import { App } from "./App";

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});

// The clients end their subscriptions at unmount, while the fake program is still there.
afterEach(async () => {
  act(() => TOASTS.forEach((kind) => modeToast.hide(kind)));
  cleanup();
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
});

const TOASTS = ["session", "listen", "listenWarning", "credits", "shortcuts"] as const;
const listenButton = () => screen.getByRole("button", { name: /Voice Assistant/ });
const toastText = () => document.querySelector(".mode-toast-message")?.textContent ?? null;

/** Starts Listen from the footer (a session is shown) or the launcher, and lets it listen. */
async function startListen(program: WorkspaceProgram, from: "footer" | "launcher", status: Partial<VoiceStatus> = {}) {
  const user = userEvent.setup();
  await user.click(from === "footer" ? listenButton() : await screen.findByRole("button", { name: /Listen for Questions/ }));
  await waitFor(() => expect(program.calls("voice_start")).toHaveLength(1));
  act(() => program.ipc.send("voice-status-changed", voiceStatus({ active: true, phase: "listening", sessionId: "s1", ...status })));
  await waitFor(() => expect(listenButton().getAttribute("aria-label")).toBe("Stop Voice Assistant"));
}

describe("Escape while Listen runs", () => {
  it("first clears the sidebar's selection of every session, and only a second press stops Listen", async () => {
    const program = installWorkspaceProgram({ sessions: [stored("a", "Notes"), stored("b", "Other")], settings: listenAllowed });
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Notes" }));
    await startListen(program, "footer");

    fireEvent.keyDown(document.body, { key: "a", ctrlKey: true });
    await waitFor(() => expect(document.querySelectorAll(".workspace-session-row.is-selected")).toHaveLength(2));
    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(document.querySelectorAll(".workspace-session-row.is-selected")).toHaveLength(0));
    expect(program.calls("voice_stop")).toHaveLength(0);
    expect(listenButton().getAttribute("aria-label")).toBe("Stop Voice Assistant");

    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(program.calls("voice_stop")).toHaveLength(1));
  });

  it("pressed on a button inside a note, first clears the selection, and a second press stops Listen", async () => {
    const answered = stored("a", "Closures", "**What is a closure?**\n\nA function with its scope.", {
      readOnly: true,
      ownerUserId: ADA,
      captureSessionStarts: [0],
      captureSessionKinds: ["screen"],
      captureSessionTimestamps: ["2026-01-01T00:00:00Z"],
    });
    const program = installWorkspaceProgram({ sessions: [answered, stored("b", "Other")], settings: listenAllowed });
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Closures" }));
    await startListen(program, "footer");
    fireEvent.keyDown(document.body, { key: "a", ctrlKey: true });
    await waitFor(() => expect(document.querySelectorAll(".workspace-session-row.is-selected")).toHaveLength(2));

    const copy = (await screen.findAllByRole("button", { name: "Copy text" }))[0];
    expect(copy.closest(".workspace-note-document-view")).not.toBeNull();
    copy.focus();
    fireEvent.keyDown(copy, { key: "Escape" });
    await waitFor(() => expect(document.querySelectorAll(".workspace-session-row.is-selected")).toHaveLength(0));
    expect(program.calls("voice_stop")).toHaveLength(0);

    fireEvent.keyDown(copy, { key: "Escape" });
    await waitFor(() => expect(program.calls("voice_stop")).toHaveLength(1));
  });
});

describe("New session while Listen runs", () => {
  it.each([
    ["started from the launcher, before any answer", "launcher"],
    ["started on a shown session", "footer"],
  ] as const)("stops Listen %s, with the notice of a stop and the launcher shown", async (_, from) => {
    const program = installWorkspaceProgram({ sessions: [stored("a", "Notes")], settings: listenAllowed });
    render(<App />);
    if (from === "footer") await userEvent.click(await screen.findByRole("button", { name: "Notes" }));
    await startListen(program, from);

    await userEvent.click(screen.getByRole("button", { name: "New session" }));
    await waitFor(() => expect(program.calls("voice_stop")).toHaveLength(1));
    expect(await screen.findByRole("button", { name: /Listen for Questions/ })).toBeTruthy();
    // The notice is read once, as it was seen: it hides itself after a while, which a slow run can
    // let pass before a second look.
    let notice: string | null = null;
    await waitFor(() => {
      notice = toastText();
      expect(notice).toContain("Listen stopped");
    });
    expect(notice).not.toContain("when you switched sessions");
    // The run was forgotten with its target: nothing is written for it, and the new session stays shown.
    expect(program.mutations.filter((mutation) => mutation.type !== "selectSession")).toEqual([]);
    expect(screen.getByRole("heading", { name: "Start a new session" })).toBeTruthy();
  });

  it("on the start page replays the launcher's call for attention; a free account without credits gets the plans", async () => {
    const animate = vi.fn();
    Element.prototype.animate = animate as never;
    const program = installWorkspaceProgram({ sessions: [stored("a", "Notes")] });
    const view = render(<App />);
    await screen.findByRole("button", { name: /Listen for Questions/ });
    await userEvent.click(screen.getByRole("button", { name: "New session" }));
    await waitFor(() => expect(animate).toHaveBeenCalledTimes(1));
    expect(animate.mock.contexts[0]).toBe(document.querySelector(".workspace-launcher-actions"));
    expect(animate.mock.calls[0][0]).toEqual([{ opacity: 1 }, { opacity: 0.4 }, { opacity: 1 }]);
    view.unmount();
    delete (Element.prototype as { animate?: unknown }).animate;

    const broke = installWorkspaceProgram({ account: freeAccount(0), sessions: [stored("a", "Notes")] });
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Notes" }));
    await userEvent.click(screen.getByRole("button", { name: "New session" }));
    await waitFor(() => expect(broke.calls("open_pro_window")).toEqual([{ owner: ADA, reason: "credits" }]));
    expect(broke.calls("project_context_clone")).toEqual([]);
    expect(document.querySelector(".workspace-title")?.textContent).toBe("Notes");
    expect(program.calls("open_pro_window")).toEqual([]);
  });
});

describe("answering one Listen answer again", () => {
  const answered = stored("l", "Closures", "**What is a closure?**\n\nA function with its scope.", {
    readOnly: true,
    ownerUserId: ADA,
    captureSessionStarts: [0],
    captureSessionKinds: ["listen"],
    captureSessionTimestamps: ["2026-01-01T00:00:00Z"],
    captureSessionQuestions: [["What is a closure?"]],
    captureSessionRecordingIds: ["old"],
  });

  it.each([
    ["while Listen answers a question", { active: true, phase: "answering", transcript: "What is a monad?" }, "Stop Voice Assistant"],
    ["while Listen finishes its last answer", { active: false, phase: "answering", transcript: "What is a monad?" }, "Start Voice Assistant"],
  ] as const)("is refused %s", async (_, status, listenLabel) => {
    const program = installWorkspaceProgram({ sessions: [answered], settings: listenAllowed });
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Closures" }));
    const block = () => document.querySelector<HTMLElement>('[data-listen-answer="0"]')!;
    await waitFor(() => expect(within(block()).getByRole("button", { name: "Regenerate answer" })).toBeTruthy());
    await startListen(program, "footer");
    act(() => program.ipc.send("voice-status-changed", voiceStatus({ sessionId: "s1", ...status })));
    await waitFor(() => expect(listenButton().getAttribute("aria-label")).toBe(listenLabel));
    expect(document.querySelector(".workspace-note-document-view")?.textContent).toContain("What is a monad?");

    const regenerate = within(block()).getByRole("button", { name: "Regenerate answer" }) as HTMLButtonElement;
    expect(regenerate.disabled).toBe(true);
    fireEvent.click(regenerate);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(program.calls("autopilot_regeneration_input")).toEqual([]);
  });
});

describe("the low-credit notice of a free account", () => {
  it("counts a running Listen's budget, not the balance", async () => {
    const program = installWorkspaceProgram({ account: freeAccount(20), sessions: [stored("a", "Notes")], settings: listenAllowed });
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Notes" }));
    await startListen(program, "footer", { creditBudget: { owner: ADA, remainingCredits: 3, minutesRemaining: 4.2 } });
    await waitFor(() => expect(toastText()).toBe("About 5 minutes of Listen left"));
  });

  it("waits while a demo runs, and shows once it is over", async () => {
    HTMLMediaElement.prototype.play = () => Promise.resolve();
    const program = installWorkspaceProgram({ account: freeAccount(20) });
    program.ipc.reply("voice_demo_catalog", () => ({ can_start: true }));
    program.ipc.reply("voice_demo_prepare", () => ({ scenarios: [{ id: "q1", question: "First?", audio_base64: "UklGRg==" }] }));
    program.ipc.reply("voice_demo_cancel", () => null);
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "No call? Try a demo" }));
    await waitFor(() => expect(program.calls("voice_start")).toHaveLength(1));
    act(() => program.ipc.send("voice-status-changed", voiceStatus({ active: true, phase: "listening", sessionId: "d1", demoScenarioId: "q1" })));
    await screen.findByRole("button", { name: "Quit Demo" });

    // The balance runs low while the demo plays: the account is read again when the window gets focus.
    program.ipc.reply("account_me", () => freeAccount(3));
    const reads = program.calls("account_me").length;
    fireEvent.focus(window);
    await waitFor(() => expect(program.calls("account_me").length).toBeGreaterThan(reads));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(modeToast.getSnapshot()?.kind ?? null).not.toBe("credits");

    await userEvent.click(screen.getByRole("button", { name: "Quit Demo" }));
    await waitFor(() => expect(toastText()).toBe("3 credits left"));
  });
});
