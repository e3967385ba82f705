import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Every emit passes through, noting how many status listeners were in place; a test can make it fail.
const emits = vi.hoisted(() => ({ failing: false, listenersAtRequest: [] as number[], count: (): number => 0 }));
vi.mock("../shared/ipc", async (original) => {
  const real = await original<typeof import("../shared/ipc")>();
  return {
    ...real,
    emit: (event: Parameters<typeof real.emit>[0], payload: never) => {
      if (event === "app-update-status-requested") emits.listenersAtRequest.push(emits.count());
      return emits.failing ? Promise.reject("window gone") : real.emit(event, payload);
    },
  };
});

import { modeToast } from "../controls/modeToast";
import { installFakeIpc, type FakeIpc } from "../testing/fakeIpc";
import { UpdateRow } from "./UpdateRow";

let ipc: FakeIpc;
beforeEach(() => {
  ipc = installFakeIpc("settings");
  ipc.handle("plugin:app|version", () => "0.3.26");
  emits.failing = false;
  emits.listenersAtRequest = [];
  emits.count = () => ipc.listeners("app-update-status-changed");
});
afterEach(() => act(() => modeToast.hide("update")));

const requested = () => ipc.emitted.map((entry) => entry.event).filter((event) => event !== "app-update-status-requested");

describe("the update row", () => {
  it("asks for the status once it listens, shows it, and a click asks for the status's action", async () => {
    const user = userEvent.setup();
    render(<UpdateRow />);
    await waitFor(() => expect(emits.listenersAtRequest).toEqual([1]));
    act(() => ipc.send("app-update-status-changed", { status: "available", version: "0.4.0", progress: null }));
    expect(screen.getByText("Kestro v0.4.0 is available")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Download Update (v0.4.0)" }));
    await waitFor(() => expect(requested()).toEqual(["app-update-action-requested"]));
  });

  it("asks for a check on a click and shows it under way", async () => {
    const user = userEvent.setup();
    render(<UpdateRow />);
    await waitFor(() => expect(emits.listenersAtRequest).toEqual([1]));
    await user.click(screen.getByRole("button", { name: "Check for Updates" }));
    expect((screen.getByRole("button", { name: "Checking…" }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(requested()).toEqual(["app-update-check-requested"]));
  });

  it("shows the error state and logs why when the check cannot be asked for", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup();
    render(<UpdateRow />);
    await waitFor(() => expect(emits.listenersAtRequest).toEqual([1]));
    emits.failing = true;
    await user.click(screen.getByRole("button", { name: "Check for Updates" }));
    expect(await screen.findByText("Couldn’t check for updates")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check Again" })).toBeTruthy();
    expect(logged).toHaveBeenCalledWith("Could not request a Kestro update check", "window gone");
  });
});
