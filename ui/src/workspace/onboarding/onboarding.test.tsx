import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { useRef } from "react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultSettings } from "../../clients/settingsDocument";
import type { AccountRecord, SettingsSnapshot } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { App } from "../App";
import { summary } from "../context/testSummary";
import { PermissionsList } from "../../settings/PermissionsSection";
import { PermissionList } from "../../settings/PermissionList";
import { usePermissionGate } from "./PermissionGate";
import { usePermissionSetup, type PermissionStates } from "../../settings/permissionSetup";

const ada = { profile: { user_id: "user-ada", email: "ada@example.com" }, entitlement: { tier: "pro" } } as AccountRecord;

afterEach(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

/** A program whose permission states the test sets; a request for one grants it. */
function permissionIpc(states: PermissionStates): FakeIpc {
  const ipc = installFakeIpc("main");
  ipc.reply("onboarding_permissions", () => ({ ...states }));
  ipc.reply("onboarding_request_permission", (call) => {
    const permission = call.args.permission as keyof PermissionStates;
    states[permission] = permission === "screen" ? "granted" : "requested";
    return null;
  });
  ipc.reply("onboarding_open_permission", () => null);
  return ipc;
}

function List({ editable = false, systemSettings }: { editable?: boolean; systemSettings: boolean }) {
  const setup = usePermissionSetup(true, systemSettings);
  return (
    <>
      <PermissionList setup={setup} editable={editable} />
      {setup.error ? <p role="alert">{setup.error}</p> : null}
    </>
  );
}

const rows = () => screen.queryAllByRole("listitem").map((row) => row.textContent);

describe("the permission list", () => {
  it.each([
    { states: { screen: "granted", systemAudio: "unknown" }, systemSettings: false, shown: ["System audioHear the other speakerAllow"] },
    { states: { screen: "notRequired", systemAudio: "requested" }, systemSettings: false, shown: ["System audioHear the other speakerRequested"] },
    { states: { screen: "unknown", systemAudio: "notRequired" }, systemSettings: false, shown: ["Screen recordingRead the question on your screenAllow"] },
    // Without settings panes a refusal is asked for again, never sent to a settings pane.
    { states: { screen: "denied", systemAudio: "granted" }, systemSettings: false, shown: ["Screen recordingRead the question on your screenAllow"] },
    {
      states: { screen: "granted", systemAudio: "settingsRequired" },
      systemSettings: true,
      shown: ["System audioHear the other speakerOpen system settings", "Screen recordingRead the question on your screen"],
    },
  ])("shows $states with settings panes $systemSettings", async ({ states, systemSettings, shown }) => {
    permissionIpc({ ...states });
    render(<List systemSettings={systemSettings} />);
    await waitFor(() => expect(rows()).toEqual(shown));
  });

  it("sends one request when \"Allow\" is pressed twice, then shows the new state", async () => {
    const ipc = permissionIpc({ screen: "unknown", systemAudio: "requested" });
    let grant!: () => void;
    ipc.reply("onboarding_request_permission", () => new Promise<null>((resolve) => (grant = () => resolve(null))));
    render(<List systemSettings={false} />);
    const allow = await screen.findByRole("button", { name: "Allow" });
    await waitFor(() => expect(allow).toHaveProperty("disabled", false));
    act(() => {
      allow.click();
      allow.click();
    });
    expect(ipc.commands().filter((command) => command === "onboarding_request_permission")).toHaveLength(1);
    ipc.reply("onboarding_permissions", () => ({ screen: "granted", systemAudio: "requested" }));
    await act(async () => grant());
    await waitFor(() => expect(rows()).toEqual(["System audioHear the other speakerRequested"]));
  });

  it("with settings panes, opens them at once when a screen request brings no prompt", async () => {
    const ipc = permissionIpc({ screen: "unknown", systemAudio: "requested" });
    ipc.reply("onboarding_request_permission", () => null);
    render(<List systemSettings />);
    await userEvent.click(await screen.findByRole("button", { name: "Allow" }));
    await waitFor(() => expect(ipc.calls.filter((call) => call.command === "onboarding_open_permission").map((call) => call.args)).toEqual([{ permission: "screen" }]));
    expect(await screen.findByRole("button", { name: "Open system settings" })).toBeTruthy();
  });
});

describe("the Settings permission list", () => {
  it("says no permission is needed when no row is left, and shows a failed read as an alert", async () => {
    const ipc = permissionIpc({ screen: "granted", systemAudio: "notRequired" });
    render(<PermissionsList />);
    expect(await screen.findByText("Screen capture and system audio need no permission on this desktop.")).toBeTruthy();
    cleanup();
    ipc.reply("onboarding_permissions", () => Promise.reject("PLATFORM_UNAVAILABLE"));
    render(<PermissionsList />);
    expect((await screen.findByRole("alert")).textContent).toBe("Cloud AI is temporarily unavailable. Please try again later.");
  });
});

function Gate({ enabled, resume, finish }: { enabled: boolean; resume: () => void; finish: () => Promise<unknown> }) {
  const gate = usePermissionGate(enabled, finish);
  return (
    <>
      <button onClick={() => gate.check("screen", resume)}>Capture</button>
      <button onClick={() => gate.offer("systemAudio")}>Listen failed</button>
      <span>{gate.allowed("screen") ? "screen allowed" : "screen not confirmed"}</span>
      {gate.dialog}
    </>
  );
}

describe("the permission gate", () => {
  // The action resumed by a check asks the gate again, as Listen's start does: the permission found
  // given must count as allowed at once, or the action is lost.
  it("resumes an action that asks again when the check finds the permission given", async () => {
    permissionIpc({ screen: "granted", systemAudio: "granted" });
    const started = vi.fn();
    function Listen() {
      const gate = usePermissionGate(true, async () => null);
      const latest = useRef(gate);
      latest.current = gate;
      const start = () => {
        if (!latest.current.allowed("systemAudio")) return latest.current.check("systemAudio", start);
        started();
      };
      return <button onClick={start}>Listen</button>;
    }
    render(<Listen />);
    await userEvent.click(screen.getByRole("button", { name: "Listen" }));
    await waitFor(() => expect(started).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("asks for a missing permission, resumes the capture once given, and finishes setup when both are given", async () => {
    permissionIpc({ screen: "unknown", systemAudio: "unknown" });
    const resume = vi.fn();
    const finish = vi.fn(async () => null);
    const user = userEvent.setup();
    render(<Gate enabled resume={resume} finish={finish} />);
    await user.click(screen.getByRole("button", { name: "Capture" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Grant access to continue" });
    expect(within(dialog).getByText("Kestro needs screen access to read the question on your screen")).toBeTruthy();
    const proceed = within(dialog).getByRole("button", { name: "Continue" });
    expect(proceed).toHaveProperty("disabled", true);
    for (const name of ["Allow", "Allow"]) {
      await waitFor(() => expect(within(dialog).getAllByRole("button", { name })[0]).toHaveProperty("disabled", false));
      await user.click(within(dialog).getAllByRole("button", { name })[0]);
    }
    await waitFor(() => expect(proceed).toHaveProperty("disabled", false));
    expect(resume).not.toHaveBeenCalled();
    await user.click(proceed);
    expect(resume).toHaveBeenCalledTimes(1);
    expect(finish).toHaveBeenCalledTimes(1);
    expect(screen.getByText("screen allowed")).toBeTruthy();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("never blocks a capture on a failing check, and a Listen failure prompts without resuming anything", async () => {
    const ipc = permissionIpc({ screen: "granted", systemAudio: "unknown" });
    ipc.reply("onboarding_permissions", () => Promise.reject("PLATFORM_UNAVAILABLE"));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const resume = vi.fn();
    const user = userEvent.setup();
    render(<Gate enabled resume={resume} finish={async () => null} />);
    await user.click(screen.getByRole("button", { name: "Capture" }));
    await waitFor(() => expect(resume).toHaveBeenCalledTimes(1));
    expect(errors).toHaveBeenCalledWith("Could not check permissions", "PLATFORM_UNAVAILABLE");
    await user.click(screen.getByRole("button", { name: "Listen failed" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Grant access to continue" });
    expect(within(dialog).getByText("Kestro needs system audio access to hear the other speaker")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(resume).toHaveBeenCalledTimes(1);
  });
});

function onboardingIpc(states: PermissionStates): FakeIpc {
  const ipc = permissionIpc(states);
  ipc.reply("account_cached", () => null);
  ipc.reply("account_me", () => ada);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_local_history_owner", () => null);
  ipc.reply("account_deletion_status", () => null);
  ipc.reply("load_settings_state", () => ({ ...defaultSettings, revision: 1 }) as unknown as SettingsSnapshot);
  ipc.reply("app_status", () => ({ platform: "linux", contentProtected: false, focusable: true, windowsBackdrop: false, captureShowsBlankWindow: false }));
  ipc.reply("onboarding_progress", () => ({ step: 0, completed: false, deferred: false }));
  ipc.reply("onboarding_navigate", (call) => ({ step: call.args.step as number, completed: false, deferred: call.args.deferred as boolean }));
  ipc.reply("set_workspace_menu_authenticated", () => null);
  ipc.reply("present_workspace_window", () => true);
  ipc.reply("reveal_workspace_window", () => null);
  ipc.reply("project_context_status", () => summary());
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  return ipc;
}

describe("the onboarding screen", () => {
  it("asks for nothing the desktop grants without asking, and lets the user continue at once", async () => {
    onboardingIpc({ screen: "granted", systemAudio: "granted" });
    render(<App />);
    expect(await screen.findByText("Screen capture and system audio need no permission on this desktop.")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: "Continue" })).toHaveProperty("disabled", false));
    expect(screen.queryByRole("button", { name: "Allow" })).toBeNull();
  });

  it("skipping the permissions and opening Kestro defers the walkthrough", async () => {
    const ipc = onboardingIpc({ screen: "granted", systemAudio: "unknown" });
    const user = userEvent.setup();
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Grant access" })).toBe(document.activeElement);
    expect(screen.getByRole("button", { name: "Continue" })).toHaveProperty("disabled", true);
    await user.click(screen.getByRole("button", { name: "Skip this step" }));
    expect(await screen.findByRole("heading", { name: "Enable Stealth Mode" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Open Kestro" }));
    expect(await screen.findByRole("heading", { name: "Start a new session" })).toBeTruthy();
    expect(ipc.calls.filter((call) => call.command === "onboarding_navigate").map((call) => call.args)).toEqual([
      { step: 2, deferred: false },
      { step: 2, deferred: true },
    ]);
    expect(ipc.commands()).not.toContain("onboarding_complete");
  });
});
