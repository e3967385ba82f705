// The fake IPC of every front-end test: the framework's in-page stand-in for the program, with
// command replies typed by the command list.
//
//   const ipc = installFakeIpc("main");
//   ipc.reply("load_settings_state", () => snapshot({ theme: "dark" }));
//   ipc.emit("settings-changed", snapshot({ theme: "light" }));
//   expect(ipc.commands()).toEqual(["load_settings_state", ...]);
import { FakeNative, type FakeCall } from "../framework/fake";
import type { CommandName, ReplyOf, SettingsSnapshot } from "../shared/commands";
import type { EventName, Events } from "../shared/events";

export class FakeIpc extends FakeNative {
  /** Answers `name` with the handler's value (or promise), or fails with what it throws. */
  reply<N extends CommandName>(name: N, handler: (call: FakeCall) => ReplyOf<N> | Promise<ReplyOf<N>>): this {
    return this.handle(name, handler);
  }

  /** Sends a listed event from the program. */
  send<E extends EventName>(event: E, payload: Events[E], target: string | null = null): void {
    this.emit(event, payload, target);
  }

  /** The names of the calls made so far, in order. */
  commands(): string[] {
    return this.calls.map((call) => call.command);
  }
}

let installed: FakeIpc | null = null;

/** Installs the fake for a page in window `label`; the test set-up removes it after each test. */
export function installFakeIpc(label = "main"): FakeIpc {
  uninstallFakeIpc();
  installed = new FakeIpc(label).install();
  return installed;
}

export function uninstallFakeIpc(): void {
  installed?.uninstall();
  installed = null;
}

/** A settings snapshot with the given application settings. */
export function snapshot(application: SettingsSnapshot["application"] = {}, revision = 1): SettingsSnapshot {
  return { application, rezadovi: {}, shortcuts: {}, revision };
}
