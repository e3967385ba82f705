import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import { defaultSettings, type SettingsDocument } from "../clients/settingsDocument";
import { replyFocusAndShortcuts } from "../testing/fakeWindowReplies";
import { installFakeIpc } from "../testing/fakeIpc";
import { summary } from "./context/testSummary";
import type { WorkspaceWindowPort } from "./layout/windowGeometry";
import { MainWorkspace } from "./MainWorkspace";

const stillWindow: WorkspaceWindowPort = {
  readsGeometry: true,
  onMoved: () => () => {},
  onResized: () => () => {},
  isFullscreen: () => Promise.resolve(false),
  read: () => Promise.resolve(null),
  pageWidth: () => 0,
};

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
const sidebar = () => document.querySelector(".workspace-sessions-sidebar")!;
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
    expect(sidebar().className).toBe("workspace-sessions-sidebar is-open");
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
