import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { defaultSettings, type SettingsDocument } from "../clients/settingsDocument";
import { replyFocusAndShortcuts, stillWindow } from "../testing/fakeWindowReplies";
import { installFakeIpc } from "../testing/fakeIpc";
import { summary } from "./context/testSummary";
import { MainWorkspace } from "./MainWorkspace";
import { AccountSessionProvider } from "./account/AccountMenu";
import type { AccountSession } from "../settings/AccountSettings";

let current: SettingsDocument;

function Workspace({ initial, focusMode }: { initial: SettingsDocument; focusMode?: { active: boolean; transitioning: boolean } }) {
  const [settings, setSettings] = useState(initial);
  current = settings;
  return (
    <MainWorkspace
      platform="linux"
      captureShowsBlankWindow={false}
      settings={settings}
      updateSettings={(change) => setSettings(change)}
      sessionContextId="context-1"
      window={stillWindow}
      focusMode={focusMode}
    />
  );
}

function withLayout(values: Partial<SettingsDocument["rezadovi"]>): SettingsDocument {
  return { ...defaultSettings, rezadovi: { ...defaultSettings.rezadovi, ...values } };
}

const stage = () => screen.getByRole("main");
const sidebar = () => document.querySelector(".workspace-sidebar")!;
const contextPanel = () => document.querySelector(".workspace-context-sidebar")!;

beforeEach(() => {
  const ipc = installFakeIpc("main");
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  replyFocusAndShortcuts(ipc);
});

describe("the workspace's columns", () => {
  it("dock both sidebars in a wide window and draw them over the main area in a narrow one, toggles kept in the toolbar", () => {
    const { unmount } = render(<Workspace initial={withLayout({ workspaceWidth: 1168 })} />);
    expect(sidebar().className).toBe("workspace-sidebar is-open");
    expect(contextPanel().classList.contains("is-overlay")).toBe(false);
    expect(document.querySelectorAll(".workspace-toolbar .workspace-toolbar-toggle")).toHaveLength(0);
    unmount();

    render(<Workspace initial={withLayout({ workspaceWidth: 900 })} />);
    expect(sidebar().classList.contains("is-overlay")).toBe(true);
    expect(contextPanel().classList.contains("is-overlay")).toBe(true);
    expect(document.querySelectorAll(".workspace-toolbar .workspace-toolbar-toggle")).toHaveLength(2);
  });

  it("close from the toolbar and write the setting; Focus Mode hides both", async () => {
    const { unmount } = render(<Workspace initial={withLayout({ workspaceSidebarOpen: false })} />);
    expect(stage().style.getPropertyValue("--workspace-sidebar-reserved-width")).toBe("0px");
    const toggle = document.querySelector<HTMLButtonElement>(".workspace-toolbar .workspace-toolbar-toggle")!;
    expect(toggle.getAttribute("aria-label")).toBe("Sessions");
    await userEvent.click(toggle);
    expect(current.rezadovi.workspaceSidebarOpen).toBe(true);
    expect(sidebar().classList.contains("is-open")).toBe(true);
    unmount();

    render(<Workspace initial={defaultSettings} focusMode={{ active: true, transitioning: false }} />);
    expect(sidebar().classList.contains("is-open")).toBe(false);
    expect(contextPanel().classList.contains("is-open")).toBe(false);
    expect(document.querySelector(".rezadovi-shell")!.className).toBe("rezadovi-shell is-focus-mode");
  });

  it("stop the sessions handle at 320, save on release, and restore 256 on a double click", () => {
    render(<Workspace initial={defaultSettings} />);
    const handle = screen.getByRole("separator", { name: "Resize sessions" });
    fireEvent.pointerDown(handle, { clientX: 256, pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 500, pointerId: 1 });
    expect(stage().style.getPropertyValue("--workspace-sidebar-width")).toBe("320px");
    expect(current.rezadovi.workspaceSidebarWidth).toBe(256);
    fireEvent.pointerUp(handle, { clientX: 500, pointerId: 1 });
    expect(current.rezadovi.workspaceSidebarWidth).toBe(320);
    act(() => void fireEvent.doubleClick(handle));
    expect(current.rezadovi.workspaceSidebarWidth).toBe(256);
    expect(stage().style.getPropertyValue("--workspace-sidebar-width")).toBe("256px");
  });

  it("stop the context handle at 420 as it grows to the left, save on release, and restore 304 on a double click", () => {
    render(<Workspace initial={defaultSettings} />);
    const handle = document.querySelector<HTMLElement>(".workspace-context-width-handle")!;
    fireEvent.pointerDown(handle, { clientX: 800, pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 760, pointerId: 1 });
    expect(stage().style.getPropertyValue("--workspace-context-width")).toBe("344px");
    fireEvent.pointerMove(handle, { clientX: 500, pointerId: 1 });
    expect(stage().style.getPropertyValue("--workspace-context-width")).toBe("420px");
    expect(current.rezadovi.workspaceContextWidth).toBe(304);
    fireEvent.pointerUp(handle, { clientX: 500, pointerId: 1 });
    expect(current.rezadovi.workspaceContextWidth).toBe(420);
    fireEvent.doubleClick(handle);
    expect(current.rezadovi.workspaceContextWidth).toBe(304);
  });
});

describe("moving the window", () => {
  it("starts from the toolbar and the sidebar's title bar, and from a single press on the title", async () => {
    const ipc = installFakeIpc("main");
    ipc.reply("project_context_status", () => summary());
    ipc.reply("context_presets_list", () => []);
    ipc.reply("autopilot_prepare", () => null as never);
    replyFocusAndShortcuts(ipc);
    ipc.handle("plugin:window|start_dragging", () => null);
    render(<Workspace initial={defaultSettings} />);
    const drags = () => ipc.commands().filter((command) => command === "plugin:window|start_dragging").length;
    expect(document.querySelector(".workspace-toolbar")!.hasAttribute("data-drag-region")).toBe(true);
    expect(document.querySelector(".workspace-sessions-header")!.hasAttribute("data-drag-region")).toBe(true);

    const title = document.querySelector(".workspace-title")!;
    fireEvent.mouseDown(title.firstChild ?? title, { button: 0, detail: 1 });
    await waitFor(() => expect(drags()).toBe(1));
    fireEvent.mouseDown(title, { button: 0, detail: 2 });
    fireEvent.mouseDown(title, { button: 2, detail: 1 });
    await act(async () => {});
    expect(drags()).toBe(1);
  });
});

describe("a restart into an update", () => {
  it("waits until the sessions and the session contexts are saved", async () => {
    const session = { id: "a", title: "Mine", text: "notes", contextId: "ctx-a", createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z" };
    const ipc = installFakeIpc("main");
    ipc.reply("project_context_status", () => summary());
    ipc.reply("context_presets_list", () => []);
    ipc.reply("autopilot_prepare", () => null as never);
    ipc.reply("system_date_time_preferences", () => ({ locale: "en-US", hour12: false }));
    replyFocusAndShortcuts(ipc);
    ipc.reply("initialize_sessions_state", () => ({ activeSessionId: null, orderInitialized: true, seededSessionIds: [], sessions: [session] }));
    let sessionsSaved!: () => void;
    ipc.reply("apply_sessions_mutations", () => new Promise<null>((resolve) => (sessionsSaved = () => resolve(null))));
    let contextSaved!: () => void;
    ipc.reply("project_context_set_job", () => new Promise((resolve) => (contextSaved = () => resolve(summary()))));
    ipc.reply("check_for_update", () => ({ status: "available", update: { version: "2.0.0", downloaded: true } }));
    ipc.reply("restart_to_update", () => null);
    const count = (command: string) => ipc.commands().filter((name) => name === command).length;
    render(<Workspace initial={defaultSettings} />);

    fireEvent.click(await screen.findByRole("button", { name: "Mine" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Note text" }), { target: { value: "notes!" } });
    fireEvent.change(await screen.findByLabelText("Job Description"), { target: { value: "Engineer" } });
    await waitFor(() => expect(ipc.listeners("app-update-check-requested")).toBe(1));
    act(() => ipc.send("app-update-check-requested", null));
    await userEvent.click(await screen.findByRole("button", { name: "Restart to Update (v2.0.0)" }));

    await waitFor(() => expect(count("apply_sessions_mutations") + count("project_context_set_job")).toBe(2));
    await act(async () => sessionsSaved());
    expect(count("restart_to_update")).toBe(0);
    await act(async () => contextSaved());
    await waitFor(() => expect(count("restart_to_update")).toBe(1));
  });
});

describe("the account menu in the sidebar", () => {
  it("asks before Quit ends a listen demo in progress", async () => {
    const ipc = installFakeIpc("main");
    ipc.reply("project_context_status", () => summary());
    ipc.reply("context_presets_list", () => []);
    ipc.reply("autopilot_prepare", () => null as never);
    replyFocusAndShortcuts(ipc);
    ipc.reply("quit_app", () => null);
    const session = { account: { profile: { user_id: "u1", email: "ada@example.com" }, entitlement: { tier: "pro" } }, error: null, refresh: () => Promise.resolve() };
    const cancel = vi.fn(() => Promise.resolve());
    render(
      <AccountSessionProvider session={session as unknown as AccountSession}>
        <MainWorkspace
          platform="linux"
          captureShowsBlankWindow={false}
          settings={defaultSettings}
          updateSettings={() => {}}
          sessionContextId="context-1"
          window={stillWindow}
          demo={{ inProgress: true, cancel }}
        />
      </AccountSessionProvider>,
    );
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "ada@example.com" }));
    await user.click(await screen.findByRole("menuitem", { name: "Quit" }));
    expect(await screen.findByRole("alertdialog", { name: "Quit demo?" })).toBeTruthy();
    expect(ipc.commands()).not.toContain("quit_app");
    await user.click(screen.getByRole("button", { name: "Quit Demo" }));
    await waitFor(() => expect(ipc.commands()).toContain("quit_app"));
    expect(cancel).toHaveBeenCalledTimes(1);
  });
});
