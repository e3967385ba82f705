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

/** What a test answers for a reply or payload of type T: the members it cares about, any of them
 * left out or null, and texts, numbers and flags of any value. */
export type Answer<T> = T extends string
  ? string | null
  : T extends number
    ? number | null
    : T extends boolean
      ? boolean | null
      : T extends readonly (infer E)[]
        ? Answer<E>[] | null
        : T extends object
          ? { [K in keyof T]?: Answer<T[K]> } | null
          : T | null;

export class FakeIpc extends FakeNative {
  /** Answers `name` with the handler's value (or promise), or fails with what it throws. */
  reply<N extends CommandName>(name: N, handler: (call: FakeCall) => Answer<ReplyOf<N>> | Promise<Answer<ReplyOf<N>>>): this {
    return this.handle(name, handler);
  }

  /** Sends a listed event from the program. */
  send<E extends EventName>(event: E, payload: Answer<Events[E]>, target: string | null = null): void {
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

/** A settings snapshot with the given application settings and empty other sections. */
export function snapshot(application: Partial<SettingsSnapshot["application"]> = {}, revision = 1): Answer<SettingsSnapshot> {
  return { application, rezadovi: {}, shortcuts: {}, revision };
}
