import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const tracked = vi.hoisted(() => [] as [string, unknown][]);
const presentedWhen = vi.hoisted(() => [] as boolean[]);
vi.mock("../shared/analytics", () => ({
  trackEvent: (event: string, properties: unknown) => tracked.push([event, properties]),
  identifyUser: () => {},
}));
vi.mock("../shared/presentWindow", () => ({ usePresentWindow: (ready: boolean) => presentedWhen.push(ready) }));

import { SAVE_DELAY_MS } from "../clients/settingsDocument";
import { modeToast } from "../controls/modeToast";
import { installFakeIpc, snapshot } from "../testing/fakeIpc";
import { ACCOUNT_WAIT_MS, SettingsApp } from "./SettingsApp";

const never = () => new Promise<never>(() => {});

function settingsIpc({ account = "signed-out" as "signed-out" | "pending" } = {}) {
  const ipc = installFakeIpc("settings");
  ipc.reply("load_settings_state", () => snapshot({ theme: "system", language: "auto", stealthMode: true, automaticallyDownloadUpdates: true }, 1));
  ipc.reply("save_settings_state", (call) => snapshot({ ...(call.args.patch as { application: object }).application }, 2));
  ipc.reply("reset_settings_state", () => snapshot({ theme: "system", stealthMode: false }, 3));
  ipc.reply("app_status", () => ({ platform: "linux", captureShowsBlankWindow: false }) as never);
  ipc.reply("debug_backend_status", () => null);
  ipc.reply("account_cached", () => null);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_me", () => (account === "pending" ? never() : Promise.reject("AUTH_REQUIRED")));
  ipc.reply("get_launch_at_login", () => false as never);
  ipc.handle("plugin:app|version", () => "0.3.26");
  ipc.handle("plugin:window|set_title", () => null);
  ipc.handle("plugin:window|close", () => null);
  ipc.handle("plugin:event|emit", () => null);
  return ipc;
}

const presented = () => presentedWhen.includes(true);

beforeEach(() => {
  tracked.length = 0;
  presentedWhen.length = 0;
});

// The view's listeners end on unmount through the IPC: unmount while the fake is still there.
afterEach(async () => {
  vi.useRealTimers();
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

describe("the Settings view", () => {
  it("shows four tabs, and is presented without the account once 600 ms have passed", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    settingsIpc({ account: "pending" });
    render(<SettingsApp />);
    const tabs = within(screen.getByRole("tablist", { name: "Settings sections" })).getAllByRole("tab");
    expect(tabs.map((tab) => tab.getAttribute("aria-label"))).toEqual(["Account", "App", "Shortcuts", "About"]);
    // A keyboard, not the Command key this desktop has no use for.
    expect(tabs[2].querySelector("svg")?.getAttribute("class")).toContain("lucide-keyboard");
    await vi.waitFor(() => expect(screen.queryByRole("status", { name: "Loading settings" })).toBeNull());
    expect(presented()).toBe(false);
    act(() => void vi.advanceTimersByTime(ACCOUNT_WAIT_MS));
    expect(presented()).toBe(true);
    expect(screen.getByRole("status", { name: "Loading account…" })).toBeTruthy();
    expect(document.title).toBe("Kestro Settings");
    expect(tracked.filter(([event]) => event === "settings_viewed")).toEqual([["settings_viewed", { tab: "account" }]]);
  });

  it("selects the account tab again when asked, reporting it again", async () => {
    const ipc = settingsIpc();
    const user = userEvent.setup();
    render(<SettingsApp />);
    await screen.findByRole("button", { name: "Send code" });
    await user.click(screen.getByRole("tab", { name: "App" }));
    await screen.findByRole("group", { name: "Application appearance" });
    await waitFor(() => expect(ipc.listeners("settings-account-requested")).toBe(1));
    act(() => ipc.send("settings-account-requested", null));
    await waitFor(() => expect(screen.getByRole("tab", { name: "Account" }).getAttribute("aria-selected")).toBe("true"));
    expect(tracked.filter(([event]) => event === "settings_viewed").map(([, properties]) => properties)).toEqual([
      { tab: "account" },
      { tab: "application" },
      { tab: "account" },
    ]);
  });

  it("keeps Stealth on when its turning off is not confirmed, and sends no save", async () => {
    const ipc = settingsIpc();
    const user = userEvent.setup();
    render(<SettingsApp />);
    await user.click(await screen.findByRole("tab", { name: "App" }));
    const stealth = await screen.findByRole("switch", { name: "Enable Stealth" });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => void fireEvent.click(stealth));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Keep Stealth" })));
    expect(screen.getByRole("switch", { name: "Enable Stealth" }).getAttribute("aria-checked")).toBe("true");
    await act(async () => void vi.advanceTimersByTime(SAVE_DELAY_MS + 1));
    expect(ipc.commands()).not.toContain("save_settings_state");
  });

  it("shows its toasts below the tab bar", async () => {
    settingsIpc();
    render(<SettingsApp />);
    await screen.findByRole("tab", { name: "App" });
    act(() => modeToast.show("update", { content: { type: "message", message: "Couldn’t check for updates" }, tone: "error" }));
    const layer = (await screen.findByRole("alert")).closest(".mode-toast-layer") as HTMLElement;
    expect(layer.style.getPropertyValue("--mode-toast-top")).toBe("60px");
    act(() => modeToast.hide("update"));
  });

  it("closes on Escape, except while the reset dialog is open; a reset saves the waiting edit first", async () => {
    const ipc = settingsIpc();
    const user = userEvent.setup();
    render(<SettingsApp />);
    await user.click(await screen.findByRole("tab", { name: "App" }));
    await user.click(await screen.findByRole("button", { name: "Dark" }));
    expect(screen.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed")).toBe("true");
    await user.click(screen.getByRole("button", { name: "Reset All Settings…" }));
    await screen.findByRole("alertdialog", { name: "Reset all settings?" });
    await user.keyboard("{Escape}");
    expect(ipc.commands()).not.toContain("plugin:window|close");
    await user.click(screen.getByRole("button", { name: "Reset All Settings…" }));
    await user.click(await screen.findByRole("button", { name: "Reset" }));
    await waitFor(() => expect(ipc.commands()).toContain("reset_settings_state"));
    const order = ipc.commands().filter((name) => name === "save_settings_state" || name === "reset_settings_state");
    expect(order).toEqual(["save_settings_state", "reset_settings_state"]);
    expect(ipc.calls.find((call) => call.command === "save_settings_state")?.args).toEqual({ patch: { application: { theme: "dark" } } });
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(ipc.commands()).toContain("plugin:window|close"));
  });
});
