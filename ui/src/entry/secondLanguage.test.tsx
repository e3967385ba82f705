// Every view shown in each translated language: no bare key and no English text where the language
// has its own.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../shared/presentWindow", () => ({ usePresentWindow: () => {} }));

import { AboutApp } from "../about/AboutApp";
import { defaultSettings } from "../clients/settingsDocument";
import { type Bundle, en } from "../locales/en";
import { SettingsApp } from "../settings/SettingsApp";
import type { AccountRecord, SettingsSnapshot } from "../shared/commands";
import { i18n, type LanguageCode, loadLocaleModule } from "../shared/i18n";
import { replyFocusAndShortcuts } from "../testing/fakeWindowReplies";
import { installFakeIpc, snapshot, type FakeIpc } from "../testing/fakeIpc";
import { App } from "../workspace/App";
import { summary } from "../workspace/context/testSummary";

// The languages with a locale module in the tree.
const LANGUAGES = Object.keys(import.meta.glob(["../locales/*.ts", "!../locales/en.ts"])).map(
  (path) => path.replace(/^.*\/(\w+)\.ts$/, "$1") as LanguageCode,
);

function texts(bundle: Bundle, prefix = "", into = new Map<string, string>()) {
  for (const [key, value] of Object.entries(bundle)) {
    if (typeof value === "string") into.set(`${prefix}${key}`, value);
    else texts(value, `${prefix}${key}.`, into);
  }
  return into;
}

const englishTexts = texts(en);
const keysOfEnglish = new Map<string, string[]>();
for (const [key, text] of englishTexts) keysOfEnglish.set(text, [...(keysOfEnglish.get(text) ?? []), key]);

/** Every text the page shows or names: its text nodes, labels, titles, placeholders and its title. */
function shownTexts(): string[] {
  const shown = [document.title];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) shown.push(node.textContent ?? "");
  for (const element of document.body.querySelectorAll("[aria-label], [title], [placeholder], [alt]")) {
    for (const name of ["aria-label", "title", "placeholder", "alt"]) shown.push(element.getAttribute(name) ?? "");
  }
  return shown.map((text) => text.trim()).filter((text) => text !== "");
}

/** The texts shown that are a bare key, or English where the language says it differently. */
function untranslated(translation: Map<string, string>): string[] {
  const faults = new Set<string>();
  for (const text of shownTexts()) {
    if (/^[a-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$/.test(text) && text.split(".")[0] in en) faults.add(`bare key ${text}`);
    const keys = keysOfEnglish.get(text);
    if (keys && keys.every((key) => translation.get(key) !== text)) faults.add(`English "${text}" (${keys.join(", ")})`);
  }
  return [...faults];
}

async function inLanguage(code: LanguageCode) {
  i18n.addResourceBundle(code, "translation", await loadLocaleModule(code), true, true);
  await i18n.changeLanguage(code);
  return texts(await loadLocaleModule(code));
}

afterEach(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
  await i18n.changeLanguage("en");
});

const ada = { profile: { user_id: "user-ada", email: "ada@example.com" }, entitlement: { tier: "free" } } as AccountRecord;

function workspaceIpc(onboarded: boolean, account: AccountRecord | null): FakeIpc {
  const ipc = installFakeIpc("main");
  ipc.reply("account_cached", () => null);
  ipc.reply("account_me", () => {
    if (!account) throw "AUTH_REQUIRED";
    return account;
  });
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_local_history_owner", () => null);
  ipc.reply("account_deletion_status", () => null);
  ipc.reply("load_settings_state", () => ({ ...defaultSettings, revision: 1 }) as unknown as SettingsSnapshot);
  ipc.reply("app_status", () => ({ platform: "linux", contentProtected: false, focusable: true, windowsBackdrop: false, captureShowsBlankWindow: false }));
  ipc.reply("onboarding_progress", () =>
    onboarded ? { step: 3, completed: true, deferred: false, systemAudioRequested: false } : { step: 0, completed: false, deferred: false },
  );
  ipc.reply("set_workspace_menu_authenticated", () => null);
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  replyFocusAndShortcuts(ipc);
  ipc.reply("onboarding_permissions", () => ({ screen: "granted", systemAudio: "unknown" }));
  return ipc;
}

function settingsIpc() {
  const ipc = installFakeIpc("settings");
  ipc.reply("load_settings_state", () => snapshot({ theme: "system", language: "auto", stealthMode: true, automaticallyDownloadUpdates: true }, 1));
  ipc.reply("app_status", () => ({ platform: "linux", captureShowsBlankWindow: false }) as never);
  ipc.reply("debug_backend_status", () => null);
  ipc.reply("account_cached", () => null);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_me", () => Promise.reject("AUTH_REQUIRED"));
  ipc.reply("get_launch_at_login", () => false as never);
  ipc.handle("plugin:app|version", () => "0.3.26");
  ipc.handle("plugin:window|set_title", () => null);
  ipc.handle("plugin:window|close", () => null);
  ipc.handle("plugin:event|emit", () => null);
  return ipc;
}

describe.each(LANGUAGES)("the views in %s", (code) => {
  it("the workspace: onboarding, the new session, the sign-in screen", async () => {
    const translation = await inLanguage(code);
    workspaceIpc(false, ada);
    const { unmount } = render(<App />);
    await screen.findByRole("heading", { name: translation.get("onboarding.permissionsTitle") });
    expect(untranslated(translation)).toEqual([]);
    unmount();

    workspaceIpc(true, ada);
    render(<App />);
    await screen.findByRole("heading", { name: translation.get("prompter.emptyHistory.noteTitle") });
    expect(untranslated(translation)).toEqual([]);
    cleanup();

    workspaceIpc(true, null);
    render(<App />);
    await screen.findByRole("heading", { name: translation.get("signIn.welcome") });
    expect(untranslated(translation)).toEqual([]);
  });

  it("the Settings window, tab by tab, and the Stealth-off dialog", async () => {
    const translation = await inLanguage(code);
    settingsIpc();
    const user = userEvent.setup();
    render(<SettingsApp />);
    expect(document.title).toBe(translation.get("settings.title"));
    await screen.findByRole("button", { name: translation.get("account.signIn.sendCode") });
    expect(untranslated(translation)).toEqual([]);
    const tabs = within(screen.getByRole("tablist", { name: translation.get("settings.sections") })).getAllByRole("tab");
    for (const tab of tabs.slice(1)) {
      await user.click(tab);
      await waitFor(() => expect(tab.getAttribute("aria-selected")).toBe("true"));
      await act(async () => {});
      expect(untranslated(translation)).toEqual([]);
    }
    await user.click(tabs[1]);
    await user.click(await screen.findByRole("switch", { name: translation.get("settings.application.stealthMode.enable") }));
    await screen.findByRole("button", { name: translation.get("stealthDisable.confirm") });
    expect(untranslated(translation)).toEqual([]);
  });

  it("the About window", async () => {
    const translation = await inLanguage(code);
    const ipc = installFakeIpc("about");
    ipc.reply("account_cached", () => null);
    ipc.reply("account_login_status", () => null);
    ipc.reply("account_me", () => ada);
    ipc.handle("plugin:app|version", () => "0.3.26");
    ipc.handle("plugin:window|set_title", () => null);
    render(<AboutApp />);
    expect(await screen.findByText(translation.get("about.version")!.replace("{{version}}", "0.3.26"))).toBeTruthy();
    expect(document.title).toBe(translation.get("about.title"));
    expect(untranslated(translation)).toEqual([]);
  });
});
