// The workspace window around its features, with the whole window mounted: what reaches the
// onboarding screens, what follows onboarding, the sidebars' toggles, the system's locale, and the
// math typesetter loaded once the window is shown.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { modeToast } from "../controls/modeToast";
import { loadTranslations } from "../shared/i18n";
import { installWorkspaceProgram, type WorkspaceProgram } from "../testing/workspaceProgram";
import { setMathRendererImport } from "./answers/mathRenderer";
import { App } from "./App";

const tracked: [string, unknown][] = [];
vi.mock("../shared/analytics", async (original) => ({
  ...(await original<typeof import("../shared/analytics")>()),
  trackEvent: (event: string, properties?: unknown) => void tracked.push([event, properties]),
}));

beforeEach(() => {
  tracked.length = 0;
  localStorage.clear();
  // The page is never idle unless a test says so: the fallback timer of an idle task would
  // otherwise outlive its test and load the math typesetter during the next one.
  window.requestIdleCallback = (() => 0) as never;
});

// The clients end their subscriptions at unmount, while the fake program is still there.
afterEach(async () => {
  act(() => ["stealth", "unstealth"].forEach((kind) => modeToast.hide(kind as "stealth")));
  cleanup();
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
});

const stealthOn = (program: WorkspaceProgram) => program.settings().application.stealthMode;

describe("the tray's request to turn Stealth off", () => {
  it.each([
    ["on the onboarding screen", (program: WorkspaceProgram) => program.ipc.reply("onboarding_progress", () => ({ step: 0, completed: false, deferred: false }))],
    [
      "on the screen of an onboarding progress that could not be read",
      (program: WorkspaceProgram) =>
        program.ipc.reply("onboarding_progress", () => {
          throw "Could not read onboarding progress";
        }),
    ],
  ])("is asked and honoured %s", async (_, screenOf) => {
    const program = installWorkspaceProgram({ settings: (s) => ({ ...s, application: { ...s.application, stealthMode: true } }) });
    screenOf(program);
    render(<App />);
    await waitFor(() => expect(program.ipc.listeners("workspace-stealth-disable-request")).toBe(1));
    act(() => program.ipc.send("workspace-stealth-disable-request", null));
    await userEvent.click(await screen.findByRole("button", { name: "Turn Off" }));
    await waitFor(() => expect(stealthOn(program)).toBe(false));
    expect(modeToast.getSnapshot()?.kind).toBe("unstealth");
  });
});

describe("the workspace after onboarding", () => {
  it("opens the context panel once, with the hint calling for attention until its animation has played", async () => {
    const program = installWorkspaceProgram({
      onboarding: { step: 2, completed: false, deferred: false },
      settings: (s) => ({ ...s, rezadovi: { ...s.rezadovi, workspaceContextSidebarOpen: false } }),
    });
    program.ipc.reply("onboarding_complete", () => ({ step: 2, completed: true, deferred: false }));
    render(<App />);
    const open = (await screen.findByRole("button", { name: "Open Kestro" })) as HTMLButtonElement;
    await waitFor(() => expect(open.disabled).toBe(false));
    await userEvent.click(open);

    const panel = () => document.querySelector(".workspace-context-sidebar")!;
    await waitFor(() => expect(panel().classList.contains("is-open")).toBe(true));
    await waitFor(() => expect(program.settings().rezadovi.workspaceContextSidebarOpen).toBe(true));
    const hint = document.querySelector(".context-hint")!;
    expect(hint.classList.contains("context-hint-attention")).toBe(true);
    fireEvent.animationEnd(hint);
    await waitFor(() => expect(hint.classList.contains("context-hint-attention")).toBe(false));
  });
});

describe("the sidebars' toggles", () => {
  it("record the workspace actions and write the settings of the sessions sidebar and the context panel", async () => {
    const program = installWorkspaceProgram();
    render(<App />);
    await screen.findByRole("heading", { name: "Start a new session" });
    const sidebar = document.querySelector("aside.workspace-sidebar")!;
    expect(sidebar.classList.contains("is-open")).toBe(true);

    await userEvent.click(sidebar.querySelector<HTMLElement>('button[aria-label="Sessions"]')!);
    await waitFor(() => expect(sidebar.classList.contains("is-open")).toBe(false));
    await userEvent.click(document.querySelector<HTMLElement>('.workspace-context-sidebar button[aria-label="Context"]')!);
    await waitFor(() => expect(program.settings().rezadovi.workspaceContextSidebarOpen).toBe(false));
    expect(program.settings().rezadovi.workspaceSidebarOpen).toBe(false);
    expect(tracked.filter(([event]) => event === "workspace_action")).toEqual([
      ["workspace_action", { action: "sidebar_toggle" }],
      ["workspace_action", { action: "context_toggle" }],
    ]);
  });
});

describe("the answer language's automatic choice", () => {
  it("is named after the system's language", async () => {
    const program = installWorkspaceProgram({ settings: (s) => ({ ...s, application: { ...s.application, language: "en" } }) });
    program.ipc.handle("plugin:os|locale", () => "fr-FR");
    await loadTranslations();
    render(<App />);
    const picker = await screen.findByRole("combobox", { name: "AI response language" });
    expect(picker.textContent).toBe("Auto (French)");
  });
});

describe("the math typesetter", () => {
  it("is loaded when the page is next idle once the window is shown, before any formula asks for it", async () => {
    const program = installWorkspaceProgram();
    let loads = 0;
    setMathRendererImport(async () => {
      loads += 1;
      return { renderFormula: (tex) => tex };
    });
    const idle: [() => void, unknown][] = [];
    window.requestIdleCallback = ((callback: () => void, options?: unknown) => idle.push([callback, options])) as never;
    render(<App />);
    await waitFor(() => expect(program.calls("reveal_workspace_window")).toHaveLength(1));
    await waitFor(() => expect(idle).toHaveLength(1));
    expect(idle[0][1]).toEqual({ timeout: 5000 });
    expect(loads).toBe(0);
    await act(async () => idle[0][0]());
    expect(loads).toBe(1);
    delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
  });

  it("stays unloaded on the sign-in screen, which shows no answers", async () => {
    const program = installWorkspaceProgram();
    program.ipc.reply("account_session", () => null);
    program.ipc.reply("account_me", () => {
      throw "AUTH_REQUIRED";
    });
    let loads = 0;
    setMathRendererImport(async () => {
      loads += 1;
      return { renderFormula: (tex) => tex };
    });
    const idle: (() => void)[] = [];
    window.requestIdleCallback = ((callback: () => void) => idle.push(callback)) as never;
    render(<App />);
    await waitFor(() => expect(program.calls("reveal_workspace_window")).toHaveLength(1));
    expect(await screen.findByRole("button", { name: "Continue with Google" })).toBeTruthy();
    await act(async () => idle.splice(0).forEach((task) => task()));
    expect(loads).toBe(0);
    delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
  });
});
