import { afterEach, describe, expect, it, vi } from "vitest";

import { modeToast } from "../controls/modeToast";
import { installFakeIpc } from "../testing/fakeIpc";
import { PIN_FAILED, runMenuAction, togglePin, type MenuAction } from "./actions";

afterEach(() => modeToast.hide(modeToast.getSnapshot()?.kind ?? "session"));

describe("the workspace's menu actions", () => {
  it.each<[MenuAction, string, string]>([
    ["settings", "open_settings_window", "Could not open Settings"],
    ["about", "open_about_window", "Could not open About Kestro"],
    ["quit", "quit_app", "Could not quit Kestro"],
    ["toggleWindow", "toggle_workspace_window", "Could not toggle Kestro window"],
  ])("%s calls %s and logs its failure", async (action, command, failure) => {
    const ipc = installFakeIpc("main");
    ipc.reply(command as "quit_app", () => {
      throw "WINDOW_UNAVAILABLE";
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await runMenuAction(action);
    expect(ipc.commands()).toEqual([command]);
    expect(logged).toHaveBeenCalledWith(failure, "WINDOW_UNAVAILABLE");
  });

  it("pin shows the new state, or the failure", async () => {
    const ipc = installFakeIpc("main");
    let pinned: boolean | Error = true;
    ipc.reply("toggle_workspace_pin", () => {
      if (pinned instanceof Error) throw pinned.message;
      return pinned;
    });
    await togglePin(String);
    expect(modeToast.getSnapshot()?.kind).toBe("pin");
    pinned = false;
    await togglePin(String);
    expect(modeToast.getSnapshot()?.kind).toBe("unpin");
    pinned = new Error("PIN_FAILED");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await togglePin((error) => `shown: ${String(error)}`);
    expect(modeToast.getSnapshot()).toMatchObject({ kind: "session", tone: "error", content: { message: "shown: PIN_FAILED" } });
    expect(logged).toHaveBeenCalledWith(PIN_FAILED, "PIN_FAILED");
  });
});
