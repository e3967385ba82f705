import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

import type { FakeCall } from "../../framework/fake";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import type { FlowState } from "../sessions";
import type { UpdateScheduler } from "./useAppUpdate";
import { UpdateRequiredScreen } from "./UpdateRequiredScreen";
import { useWorkspaceUpdates } from "./WorkspaceUpdates";

/** Timers the test fires by hand; `armed` lists the waits in the order they were asked for. */
function manualScheduler() {
  const pending = new Map<number, () => void>();
  const armed: number[] = [];
  let next = 0;
  const scheduler: UpdateScheduler = {
    setTimeout: (callback, ms) => {
      armed.push(ms);
      pending.set(++next, callback);
      return next;
    },
    clearTimeout: (handle) => void pending.delete(handle as number),
  };
  const fire = () =>
    act(() => {
      const [id, callback] = [...pending][0];
      pending.delete(id);
      callback();
    });
  return { scheduler, armed, fire };
}

const IDLE: FlowState = { demoRunning: false, listenEngaged: false, capturePhase: null, wholeScreenCaptureStarted: false };

function Toolbar(props: { flows?: FlowState; auto?: boolean; stopListen?: () => Promise<void>; scheduler: UpdateScheduler }) {
  const { button, dialog } = useWorkspaceUpdates({
    automaticallyDownload: props.auto ?? false,
    flows: props.flows ?? IDLE,
    preparation: { stopListen: props.stopListen },
    focusMode: false,
    scheduler: props.scheduler,
  });
  return (
    <>
      {button}
      {dialog}
    </>
  );
}

let ipc: FakeIpc;
beforeEach(() => {
  ipc = installFakeIpc("main");
});

const count = (command: string) => ipc.commands().filter((name) => name === command).length;
const published = () => ipc.emitted.filter((entry) => entry.event === "app-update-status-changed").map((entry) => entry.payload);

describe("the workspace's update flow", () => {
  it("checks 12 s after mount, then every 4 hours, and when the network is back", async () => {
    ipc.reply("check_for_update", () => ({ status: "upToDate" }));
    const timers = manualScheduler();
    render(<Toolbar scheduler={timers.scheduler} />);
    expect(timers.armed).toEqual([12_000]);
    expect(count("check_for_update")).toBe(0);
    timers.fire();
    await waitFor(() => expect(count("check_for_update")).toBe(1));
    expect(timers.armed).toEqual([12_000, 14_400_000]);
    act(() => void window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(count("check_for_update")).toBe(2));
  });

  it("with automatic download off offers the update and downloads nothing until pressed", async () => {
    ipc.reply("check_for_update", () => ({ status: "available", update: { version: "2.0.0", downloaded: false } }));
    let downloading!: FakeCall;
    let finish!: (version: string) => void;
    ipc.reply("download_update", (call) => {
      downloading = call;
      return new Promise<string>((resolve) => (finish = resolve));
    });
    const timers = manualScheduler();
    render(<Toolbar scheduler={timers.scheduler} />);
    timers.fire();
    const button = await screen.findByRole("button", { name: "Download Update (v2.0.0)" });
    expect(button.textContent).toBe("Update");
    expect(count("download_update")).toBe(0);

    await userEvent.click(button);
    await waitFor(() => expect(count("download_update")).toBe(1));
    act(() => {
      downloading.channel("onEvent").send({ event: "Started", data: { contentLength: 200 } });
      downloading.channel("onEvent").send({ event: "Progress", data: { chunkLength: 100 } });
    });
    const progress = await screen.findByRole("button", { name: "Downloading Update…" });
    await waitFor(() => expect(progress.textContent).toBe("50%"));
    expect(progress).toHaveProperty("disabled", true);
    finish("2.0.0");
    expect((await screen.findByRole("button", { name: "Restart to Update (v2.0.0)" })).textContent).toBe("Restart to update");
  });

  it("asks before a restart would stop Listen, showing a hidden window: “Not now” keeps Listen, “Restart” stops it and restarts", async () => {
    ipc.reply("check_for_update", () => ({ status: "available", update: { version: "2.0.0", downloaded: true } }));
    ipc.reply("restart_to_update", () => null);
    const stopListen = vi.fn(() => Promise.resolve());
    const timers = manualScheduler();
    render(<Toolbar scheduler={timers.scheduler} flows={{ ...IDLE, listenEngaged: true }} stopListen={stopListen} />);
    timers.fire();
    await userEvent.click(await screen.findByRole("button", { name: "Restart to Update (v2.0.0)" }));
    const question = await screen.findByRole("alertdialog", { name: "Restart to update now?" });
    expect(count("toggle_workspace_window")).toBe(0);
    expect(question.textContent).toContain("Listen is running. Restarting stops it; answers saved so far stay in the session.");
    await userEvent.click(screen.getByRole("button", { name: "Not now" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(stopListen).not.toHaveBeenCalled();
    expect(count("restart_to_update")).toBe(0);

    // Asked while the window cannot be seen, the question brings the window up first.
    ipc.reply("toggle_workspace_window", () => null);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await userEvent.click(screen.getByRole("button", { name: "Restart to Update (v2.0.0)" }));
    await userEvent.click(await screen.findByRole("button", { name: "Restart" }));
    expect(count("toggle_workspace_window")).toBe(1);
    await waitFor(() => expect(count("restart_to_update")).toBe(1));
    expect(stopListen).toHaveBeenCalledTimes(1);
  });

  it("answers the Settings window: a check asked for during a download republishes the download", async () => {
    ipc.reply("check_for_update", () => ({ status: "available", update: { version: "2.0.0", downloaded: false } }));
    ipc.reply("download_update", () => new Promise<string>(() => {}));
    const timers = manualScheduler();
    render(<Toolbar scheduler={timers.scheduler} auto />);
    timers.fire();
    await waitFor(() => expect(count("download_update")).toBe(1));
    expect(screen.queryByRole("button")).toBeNull();
    await waitFor(() => expect(ipc.listeners("app-update-check-requested")).toBe(1));
    ipc.emitted.length = 0;
    act(() => ipc.send("app-update-check-requested", null));
    await waitFor(() => expect(published()).toEqual([{ status: "downloading", version: "2.0.0", progress: null }]));
    expect(count("check_for_update")).toBe(1);
  });

  it("shows a failed install as the update toast", async () => {
    ipc.reply("check_for_update", () => ({ status: "available", update: { version: "2.0.0", downloaded: true } }));
    ipc.reply("restart_to_update", () => {
      throw "INSTALL_FAILED";
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { ModeToastController } = await import("../../controls/modeToast");
    const toasts = new ModeToastController();
    function WithToasts({ scheduler }: { scheduler: UpdateScheduler }) {
      const { button } = useWorkspaceUpdates({ automaticallyDownload: false, flows: IDLE, focusMode: false, toasts, scheduler });
      return <>{button}</>;
    }
    const timers = manualScheduler();
    render(<WithToasts scheduler={timers.scheduler} />);
    timers.fire();
    await userEvent.click(await screen.findByRole("button", { name: "Restart to Update (v2.0.0)" }));
    await screen.findByRole("button", { name: "Retry update" });
    expect(toasts.getSnapshot()).toMatchObject({ kind: "update", tone: "error", content: { message: "Couldn’t install the update" } });
    expect(errors).toHaveBeenCalledWith("Could not install the Kestro update", "INSTALL_FAILED");
  });
});

describe("the update-required screen", () => {
  it("checks at once, downloads on its own and restarts without asking", async () => {
    ipc.reply("check_for_update", () => ({ status: "available", update: { version: "2.0.0", downloaded: false } }));
    let downloading!: FakeCall;
    let finish!: (version: string) => void;
    ipc.reply("download_update", (call) => {
      downloading = call;
      return new Promise<string>((resolve) => (finish = resolve));
    });
    ipc.reply("restart_to_update", () => null);
    render(<UpdateRequiredScreen scheduler={manualScheduler().scheduler} />);
    expect(screen.getByRole("heading").textContent).toBe("Update Kestro to continue");
    await waitFor(() => expect(count("download_update")).toBe(1));
    act(() => {
      downloading.channel("onEvent").send({ event: "Started", data: { contentLength: 4 } });
      downloading.channel("onEvent").send({ event: "Progress", data: { chunkLength: 1 } });
    });
    await screen.findByText("Downloading version 2.0.0… 25%");
    finish("2.0.0");
    await userEvent.click(await screen.findByRole("button", { name: "Restart to Update" }));
    await waitFor(() => expect(count("restart_to_update")).toBe(1));
  });
});
