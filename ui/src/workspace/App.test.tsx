import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { defaultSettings } from "../clients/settingsDocument";
import type { AccountRecord, SettingsSnapshot } from "../shared/commands";
import { replyFocusAndShortcuts } from "../testing/fakeWindowReplies";
import { installFakeIpc, type FakeIpc } from "../testing/fakeIpc";
import { App } from "./App";
import { summary } from "./context/testSummary";

const ada = { profile: { user_id: "user-ada", email: "ada@example.com" }, entitlement: { tier: "pro" } } as AccountRecord;

let ipc: FakeIpc;
let signedIn: AccountRecord | null;

beforeEach(() => {
  signedIn = ada;
  ipc = installFakeIpc("main");
  ipc.reply("account_cached", () => null);
  ipc.reply("account_me", () => {
    if (!signedIn) throw "AUTH_REQUIRED";
    return signedIn;
  });
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_local_history_owner", () => null);
  ipc.reply("account_deletion_status", () => null);
  ipc.reply("load_settings_state", () => ({ ...defaultSettings, revision: 1 }) as unknown as SettingsSnapshot);
  ipc.reply("app_status", () => ({ platform: "linux", contentProtected: false, focusable: true, windowsBackdrop: false, captureShowsBlankWindow: false }));
  ipc.reply("onboarding_progress", () => ({ step: 3, completed: true, deferred: false, systemAudioRequested: false }));
  ipc.reply("set_workspace_menu_authenticated", () => null);
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  replyFocusAndShortcuts(ipc);
  ipc.reply("onboarding_permissions", () => ({ screen: "granted", systemAudio: "unknown" }));
});

// The clients end their subscriptions at unmount, while the fake program is still there.
afterEach(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

const menuStates = () => ipc.calls.filter((call) => call.command === "set_workspace_menu_authenticated").map((call) => call.args.authenticated);

describe("the workspace window", () => {
  it("opens a signed-in account on a new session: the launcher's title, the placeholder note, the menus told", async () => {
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
    const stage = screen.getByRole("main", { name: "Kestro workspace on linux" });
    expect(stage.dataset.platform).toBe("linux");
    expect(stage.style.getPropertyValue("--workspace-sidebar-reserved-width")).toBe("256px");
    expect(stage.style.getPropertyValue("--focus-background-opacity")).toBe("0.7");
    expect(screen.getByText("Choose a mode, add context in the panel on the right, then capture a question or start listening")).toBeTruthy();
    expect(document.querySelector("[data-status-mode]")?.getAttribute("data-status-mode")).toBe("select");
    await waitFor(() => expect(menuStates()).toEqual([true]));
  });

  it("shows sign-in and tells the menus when the account signs out", async () => {
    render(<App />);
    await screen.findByRole("heading", { name: "Start a new session" });
    signedIn = null;
    act(() => ipc.send("account-changed", null));
    expect(await screen.findByRole("heading", { name: "Welcome to Kestro" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Start a new session" })).toBeNull();
    await waitFor(() => expect(menuStates()).toEqual([true, false]));
  });

  it("keeps the menus signed out until onboarding is completed or deferred", async () => {
    ipc.reply("onboarding_progress", () => ({ step: 0, completed: false, deferred: false }));
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Grant access" })).toBeTruthy();
    await waitFor(() => expect(menuStates()).toEqual([false]));
    act(() => ipc.send("onboarding-changed", { step: 2, completed: false, deferred: true }));
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
    await waitFor(() => expect(menuStates()).toEqual([false, true]));
  });

  it("offers to read the onboarding progress again when it could not", async () => {
    let failures = 1;
    ipc.reply("onboarding_progress", () => {
      if (failures-- > 0) throw "Could not read onboarding progress";
      return { step: 3, completed: true, deferred: false };
    });
    render(<App />);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not read onboarding progress");
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
  });

  it("shows the deletion screen when the deletion status could never be read", async () => {
    ipc.reply("account_deletion_status", () => {
      throw "PLATFORM_UNAVAILABLE";
    });
    render(<App />);
    expect(await screen.findByText("Unable to check deletion status")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("The operation is unfinished. Status is checked automatically; you can reopen the app to continue");
    await waitFor(() => expect(menuStates()).toEqual([false]));
  });
});
