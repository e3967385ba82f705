import { act, render, renderHook, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import { ModeToastController } from "../controls/modeToast";
import { i18n } from "../shared/i18n";
import { useDemoExitGuard, type DemoState } from "./DemoExitGuard";
import { SESSION_TOAST_MS, showWorkspaceError, useErrorOnce } from "./errors";

const t = i18n.t.bind(i18n);

function show(error: unknown, options: Partial<Parameters<typeof showWorkspaceError>[1]> = {}) {
  const controller = new ModeToastController();
  const outcome = showWorkspaceError(error, { t, controller, ...options });
  return { outcome, toast: controller.getSnapshot(), controller };
}

const message = (toast: ReturnType<typeof show>["toast"]) => (toast?.content.type === "message" ? toast.content.message : null);

describe("a failure shown in the workspace", () => {
  it("is a six-second session toast, cut to 140 characters at a word and translated", () => {
    const long = `${"word ".repeat(40)}end`;
    const { toast } = show(new Error(long));
    expect(toast).toMatchObject({ kind: "session", tone: "error", durationMs: SESSION_TOAST_MS, persistent: false });
    expect(message(toast)!.length).toBeLessThanOrEqual(140);
    expect(message(toast)).toMatch(/word…$/);
    expect(message(show("CAPTURE_IN_PROGRESS").toast)).toBe("Another capture is already in progress. Finish or cancel it, then try again.");
    expect(message(show("").toast)).toBe("Check the project AI Context and try again");
  });

  it("stays up after Listen stopped for sleep, until closed", () => {
    const { toast, controller } = show("LISTEN_SYSTEM_SLEEP");
    expect(toast).toMatchObject({ persistent: true, action: { label: "Close" } });
    expect(message(toast)).toBe("Listen stopped because your computer went to sleep. Start Listen again to continue.");
    act(() => toast!.action!.onClick());
    expect(controller.getSnapshot()?.exiting).toBe(true);
  });

  it("opens the permission prompt for a missing permission, and the upgrade dialog for a free account out of credits", () => {
    const openPermissionPrompt = vi.fn();
    expect(show("SCREEN_PERMISSION_DENIED", { openPermissionPrompt })).toMatchObject({ outcome: "permission", toast: null });
    expect(openPermissionPrompt).toHaveBeenCalledWith("screen");
    expect(show("CREDITS_EXHAUSTED", { isFreeAccount: true })).toMatchObject({ outcome: "upgrade", toast: null });
    expect(show("LISTEN_CREDIT_BALANCE_TOO_LOW", { isFreeAccount: true }).outcome).toBe("upgrade");
    expect(show("CREDITS_EXHAUSTED", { isFreeAccount: false }).outcome).toBe("toast");
  });

  it("of one source is shown once while it lasts, and again after the source recovered", () => {
    const shown = vi.fn();
    const hook = renderHook(({ error }: { error: string | null }) => useErrorOnce(error, shown), { initialProps: { error: "A" as string | null } });
    hook.rerender({ error: "A" });
    hook.rerender({ error: "B" });
    hook.rerender({ error: null });
    hook.rerender({ error: "B" });
    expect(shown.mock.calls.map(([error]) => error)).toEqual(["A", "B", "B"]);
  });
});

function GuardedAction({ demo, action }: { demo: DemoState; action: () => void }) {
  const { guard, dialog } = useDemoExitGuard(demo);
  return (
    <>
      <button type="button" onClick={() => guard(action)}>
        Settings
      </button>
      {dialog}
    </>
  );
}

describe("an action during a listen demo", () => {
  it("runs only after the user quits the demo", async () => {
    const action = vi.fn();
    const cancel = vi.fn(() => Promise.resolve());
    render(<GuardedAction demo={{ inProgress: true, cancel }} action={action} />);
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(await screen.findByText("Quit demo?")).toBeTruthy();
    expect(screen.getByText("Leaving the demo will stop the current question and audio")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Continue demo" }));
    expect(action).not.toHaveBeenCalled();
    expect(cancel).not.toHaveBeenCalled();

    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    await userEvent.click(await screen.findByRole("button", { name: "Quit Demo" }));
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(action).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Quit demo?")).toBeNull();
  });

  it("shows a failed cancellation in the dialog and does not run", async () => {
    const action = vi.fn();
    render(<GuardedAction demo={{ inProgress: true, cancel: () => Promise.reject("LISTEN_ALREADY_ACTIVE") }} action={action} />);
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    await userEvent.click(await screen.findByRole("button", { name: "Quit Demo" }));
    expect(await screen.findByText("Another Listen session is still active. Stop it or wait a moment, then try again.")).toBeTruthy();
    expect(action).not.toHaveBeenCalled();
  });

  it("runs at once without a demo", async () => {
    const action = vi.fn();
    render(<GuardedAction demo={{ inProgress: false, cancel: () => Promise.resolve() }} action={action} />);
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(action).toHaveBeenCalledTimes(1);
  });
});
