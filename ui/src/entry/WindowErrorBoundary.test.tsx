import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { installFakeIpc } from "../testing/fakeIpc";
import type { ViewName } from "./views";
import { WindowErrorBoundary } from "./WindowErrorBoundary";

function Breaks(): never {
  throw new Error("render failed");
}

function Toggle() {
  const [broken, setBroken] = useState(false);
  return broken ? <Breaks /> : <button onClick={() => setBroken(true)}>break</button>;
}

function mount(view: ViewName, reload = vi.fn()) {
  const ipc = installFakeIpc(view);
  ipc.reply("present_workspace_window", () => false);
  ipc.reply("reveal_workspace_window", () => null);
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(
    <WindowErrorBoundary view={view} reload={reload}>
      <Toggle />
    </WindowErrorBoundary>,
  );
  return { ipc, reload };
}

describe("WindowErrorBoundary", () => {
  it("switches to the recovery screen for good and reloads on request", async () => {
    const { ipc, reload } = mount("settings");
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "break" }));
    expect(screen.getByRole("alert").textContent).toContain("This window encountered an error. Reload it to continue.");
    expect(screen.queryByRole("button", { name: "break" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Reload window" }));
    expect(reload).toHaveBeenCalledOnce();
    expect(ipc.commands()).toEqual([]);
  });

  it("presents the workspace window from its recovery screen", async () => {
    const { ipc } = mount("main");
    await userEvent.setup().click(screen.getByRole("button", { name: "break" }));
    await vi.waitFor(() => expect(ipc.commands()).toEqual(["present_workspace_window", "reveal_workspace_window"]));
  });
});
