import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultSettings } from "../../clients/settingsDocument";
import type { AccountRecord, SettingsSnapshot } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { App } from "../App";
import { summary } from "../context/testSummary";
import { DELETION_POLL_MS } from "./accountDeletion";
import { signInArt } from "./Artwork";
import { ResizeLock, type WindowResizing } from "./resizeLock";
import { SignInDialogHost } from "./SignInDialogHost";
import { ACCOUNT_UI_UNAVAILABLE, completeSignIn, LOGIN_CANCELLED, registerSignInDialog, requireSignedInOwner, signInRequestOpen } from "./signInDialog";

const ada = { profile: { user_id: "user-ada", email: "ada@example.com" }, entitlement: { tier: "pro" } } as AccountRecord;

function workspaceIpc(state: { account: AccountRecord | null; owner?: string | null }): FakeIpc {
  const ipc = installFakeIpc("main");
  ipc.reply("account_cached", () => null);
  ipc.reply("account_me", () => (state.account ? state.account : Promise.reject("AUTH_REQUIRED")));
  ipc.reply("account_session", () => (state.account ? state.account.profile.user_id : Promise.reject("AUTH_REQUIRED")) as never);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_local_history_owner", () => state.owner ?? null);
  ipc.reply("account_deletion_status", () => null);
  ipc.reply("load_settings_state", () => ({ ...defaultSettings, revision: 1 }) as unknown as SettingsSnapshot);
  ipc.reply("app_status", () => ({ platform: "linux", contentProtected: false, focusable: true, windowsBackdrop: false, captureShowsBlankWindow: false }));
  ipc.reply("onboarding_progress", () => ({ step: 2, completed: true, deferred: false }));
  ipc.reply("set_workspace_menu_authenticated", () => null);
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  for (const command of ["plugin:window|is_resizable", "plugin:window|is_maximizable"]) ipc.handle(command, () => true);
  for (const command of ["plugin:window|set_resizable", "plugin:window|set_maximizable"]) ipc.handle(command, () => null);
  return ipc;
}

afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

describe("the sign-in screen", () => {
  it("signs in with an e-mailed code: the trimmed address, six digits needed, then the workspace", async () => {
    const state: { account: AccountRecord | null } = { account: null };
    const ipc = workspaceIpc(state);
    ipc.reply("account_send_otp", () => null);
    ipc.reply("account_verify_otp", () => {
      state.account = ada;
      return null;
    });
    const user = userEvent.setup();
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Welcome to Kestro" })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /Continue with/ }).map((button) => button.textContent)).toEqual([
      "Continue with Google",
      "Continue with Apple",
      "Continue with Microsoft",
    ]);
    await user.type(screen.getByRole("textbox", { name: "Email" }), "  ada@example.com ");
    await user.click(screen.getByRole("button", { name: "Send code" }));
    await screen.findByText("Check your email for a sign-in code");
    expect(ipc.calls.find((call) => call.command === "account_send_otp")?.args).toEqual({ email: "ada@example.com", locale: "en" });
    const submit = screen.getByRole("button", { name: "Sign in" });
    await user.click(screen.getByRole("textbox", { name: "Verification code 1" }));
    await user.paste("12345");
    expect(submit).toHaveProperty("disabled", true);
    await user.click(screen.getByRole("textbox", { name: "Verification code 6" }));
    await user.paste("6");
    await waitFor(() => expect(submit).toHaveProperty("disabled", false));
    await user.click(submit);
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
    expect(ipc.calls.find((call) => call.command === "account_verify_otp")?.args).toEqual({ email: "ada@example.com", code: "123456" });
    // The window could not be resized while the sign-in screen showed, and can be again.
    await waitFor(() =>
      expect(ipc.calls.filter((call) => call.command.startsWith("plugin:window|set_")).map((call) => [call.command, call.args.value])).toEqual([
        ["plugin:window|set_resizable", false],
        ["plugin:window|set_maximizable", false],
        ["plugin:window|set_resizable", true],
        ["plugin:window|set_maximizable", true],
      ]),
    );
  });

  it("turns its illustration dark and back with the page's theme while it is shown", async () => {
    workspaceIpc({ account: null });
    const { container } = render(<App />);
    await screen.findByRole("heading", { name: "Welcome to Kestro" });
    const art = () => container.querySelector("img.sign-in-art")?.getAttribute("src");
    expect(art()).toBe(signInArt(false));
    try {
      await act(async () => document.documentElement.classList.add("dark"));
      expect(art()).toBe(signInArt(true));
    } finally {
      document.documentElement.classList.remove("dark");
    }
    await waitFor(() => expect(art()).toBe(signInArt(false)));
  });

  it("shows the offline screen while a local history owner is known, and tries again", async () => {
    const state: { account: AccountRecord | null; owner: string | null } = { account: null, owner: "user-ada" };
    const ipc = workspaceIpc(state);
    ipc.reply("account_me", () => (state.account ? state.account : Promise.reject("NETWORK_UNAVAILABLE")));
    render(<App />);
    expect(await screen.findByRole("heading", { name: "You’re offline" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Welcome to Kestro" })).toBeNull();
    state.account = ada;
    state.owner = null;
    await userEvent.click(screen.getByRole("button", { name: "Try connecting again" }));
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
  });
});

describe("the account deletion screen", () => {
  it("checks a running deletion every 5 s, keeps checking after a failure, and returns once completed", async () => {
    vi.useFakeTimers();
    const ipc = workspaceIpc({ account: ada });
    const replies: unknown[] = [{ id: "d1", phase: "billing", error_code: null }, "PLATFORM_UNAVAILABLE", { id: "d1", phase: "completed", error_code: null }];
    ipc.reply("account_deletion_status", () => {
      const next = replies.length > 1 ? replies.shift() : replies[0];
      return (typeof next === "string" ? Promise.reject(next) : next) as never;
    });
    ipc.reply("account_dismiss_deletion", () => {
      replies.splice(0, replies.length, null);
      return null;
    });
    render(<App />);
    // Runs the timers due now and the replies they wait for, without moving the clock, until the text shows.
    const shown = async (text: string) => {
      for (let k = 0; k < 50 && !screen.queryByText(text); k++) await act(() => vi.advanceTimersByTimeAsync(0));
      return screen.getByText(text);
    };
    expect(await shown("Stopping billing before deleting your account…")).toBeTruthy();
    const reads = () => ipc.commands().filter((command) => command === "account_deletion_status").length;
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(DELETION_POLL_MS));
    expect(reads()).toBe(2);
    const unfinished = "The operation is unfinished. Status is checked automatically; you can reopen the app to continue";
    await shown(unfinished);
    expect(screen.getByRole("alert")).toHaveProperty("textContent", unfinished);
    await act(() => vi.advanceTimersByTimeAsync(DELETION_POLL_MS));
    expect(await shown("Account and its local notes and transcripts deleted")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3 * DELETION_POLL_MS));
    expect(reads()).toBe(3);
    vi.useRealTimers();
    await userEvent.click(screen.getByRole("button", { name: "Return" }));
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
  });
});

describe("the sign-in dialog", () => {
  it("is shared by the flows waiting at once and gives them the user who signed in", async () => {
    workspaceIpc({ account: null });
    await expect(requireSignedInOwner(undefined, "session")).rejects.toBe(ACCOUNT_UI_UNAVAILABLE);
    const show = vi.fn();
    const unregister = registerSignInDialog(show);
    try {
      expect(() => registerSignInDialog(() => {})).toThrow("ACCOUNT_DIALOG_ALREADY_REGISTERED");
      const first = requireSignedInOwner(undefined, "session");
      const second = requireSignedInOwner(undefined, "profile");
      const aborted = new AbortController();
      const third = requireSignedInOwner(aborted.signal, "profile");
      await vi.waitFor(() => expect(signInRequestOpen()).toBe(true));
      await Promise.resolve();
      aborted.abort();
      await expect(third).rejects.toBe(LOGIN_CANCELLED);
      completeSignIn("user-bob");
      await expect(Promise.all([first, second])).resolves.toEqual(["user-bob", "user-bob"]);
      expect(show).toHaveBeenCalledTimes(1);
    } finally {
      unregister();
    }
  });

  it("opens \"Account\" and ends the waiting flow as cancelled when the user cancels", async () => {
    workspaceIpc({ account: null });
    render(<SignInDialogHost />);
    const waiting = requireSignedInOwner(undefined, "session").catch((failure: unknown) => failure);
    const dialog = await screen.findByRole("dialog", { name: "Account" });
    expect(await within(dialog).findByRole("button", { name: "Send code" })).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(await waiting).toBe(LOGIN_CANCELLED);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("signing in from the dialog", () => {
  it("completes with the account the program confirms, not the one it remembered", async () => {
    const state: { account: AccountRecord | null } = { account: null };
    const ipc = workspaceIpc(state);
    ipc.reply("account_cached", () => ada);
    ipc.reply("account_send_otp", () => null);
    ipc.reply("account_verify_otp", () => {
      state.account = { ...ada, profile: { user_id: "user-bob", email: "bob@example.com" } } as AccountRecord;
      return null;
    });
    const user = userEvent.setup();
    render(<SignInDialogHost />);
    const waiting = requireSignedInOwner(undefined, "profile");
    const dialog = await screen.findByRole("dialog", { name: "Account" });
    await user.type(await within(dialog).findByRole("textbox", { name: "Email" }), "bob@example.com");
    await user.click(within(dialog).getByRole("button", { name: "Send code" }));
    await user.click(await within(dialog).findByRole("textbox", { name: "Verification code 1" }));
    await user.paste("123456");
    await user.click(within(dialog).getByRole("button", { name: "Sign in" }));
    expect(await waiting).toBe("user-bob");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});

describe("the account menu", () => {
  it("names the account, refreshes it on opening, opens the account settings from Plan and quits", async () => {
    const ipc = workspaceIpc({ account: ada });
    ipc.reply("open_account_settings_window", () => null);
    ipc.reply("open_settings_window", () => null);
    ipc.reply("toggle_workspace_pin", () => true);
    ipc.reply("quit_app", () => null);
    const user = userEvent.setup();
    render(<App />);
    const trigger = await screen.findByRole("button", { name: "ada@example.com" });
    const reads = () => ipc.commands().filter((command) => command === "account_me").length;
    await waitFor(() => expect(reads()).toBeGreaterThan(0));
    const before = reads();
    await user.click(trigger);
    await waitFor(() => expect(reads()).toBe(before + 1));
    expect(screen.getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["PlanPRO", "Settings…", "Pin Kestro", "Quit"]);
    await user.click(screen.getByRole("menuitem", { name: /Plan/ }));
    await waitFor(() => expect(ipc.commands()).toContain("open_account_settings_window"));
    await user.click(trigger);
    await user.click(await screen.findByRole("menuitem", { name: "Settings…" }));
    await waitFor(() => expect(ipc.commands()).toContain("open_settings_window"));
    await user.click(trigger);
    await user.click(await screen.findByRole("menuitem", { name: "Pin Kestro" }));
    await waitFor(() => expect(ipc.commands()).toContain("toggle_workspace_pin"));
    await user.click(trigger);
    await user.click(await screen.findByRole("menuitem", { name: "Quit" }));
    await waitFor(() => expect(ipc.commands()).toContain("quit_app"));
  });

  it("offers to unpin a pinned window", async () => {
    const ipc = workspaceIpc({ account: ada });
    ipc.reply("load_settings_state", () => ({ ...defaultSettings, rezadovi: { ...defaultSettings.rezadovi, workspacePinned: true }, revision: 1 }) as unknown as SettingsSnapshot);
    ipc.reply("toggle_workspace_pin", () => false);
    const user = userEvent.setup();
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "ada@example.com" }));
    await user.click(await screen.findByRole("menuitem", { name: "Unpin Kestro" }));
    await waitFor(() => expect(ipc.commands()).toContain("toggle_workspace_pin"));
  });
});

describe("the resizing lock", () => {
  it("reads the window's values for the first holder and restores them after the last", async () => {
    const calls: string[] = [];
    const window: WindowResizing = {
      isResizable: async () => (calls.push("isResizable"), true),
      isMaximizable: async () => (calls.push("isMaximizable"), false),
      setResizable: async (value) => calls.push(`resizable ${value}`),
      setMaximizable: async (value) => calls.push(`maximizable ${value}`),
    };
    const lock = new ResizeLock(window);
    const signIn = lock.hold();
    const onboarding = lock.hold();
    signIn();
    signIn();
    await lock.settled();
    expect(calls).toEqual(["isResizable", "isMaximizable", "resizable false", "maximizable false"]);
    onboarding();
    await lock.settled();
    expect(calls.slice(4)).toEqual(["resizable true", "maximizable false"]);
  });
});
