import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const presentedWhen = vi.hoisted(() => [] as boolean[]);
vi.mock("../shared/presentWindow", () => ({ usePresentWindow: (ready: boolean) => presentedWhen.push(ready) }));

import { en, type Bundle } from "../locales/en";
import type { AccountRecord } from "../shared/commands";
import { installFakeIpc, type FakeIpc } from "../testing/fakeIpc";
import { AboutApp } from "./AboutApp";

let ipc: FakeIpc;
let answerAccount: (account: AccountRecord) => void;
beforeEach(() => {
  presentedWhen.length = 0;
  ipc = installFakeIpc("about");
  ipc.reply("account_cached", () => null);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_me", () => new Promise<AccountRecord>((resolve) => (answerAccount = resolve)));
  ipc.handle("plugin:app|version", () => "0.3.26");
  ipc.handle("plugin:window|set_title", () => null);
  ipc.handle("plugin:window|close", () => null);
});

// Nothing keeps Kestro out of screen sharing on this desktop: no tagline claims invisibility.
describe("the tagline", () => {
  const bundles = import.meta.glob<{ default: Bundle }>("../locales/*.ts", { eager: true });
  const taglines = Object.entries(bundles).map(([path, module]) => {
    const texts = (module.default ?? en) as typeof en;
    return [path.replace(/^.*\/(\w+)\.ts$/, "$1"), texts.about.tagline, texts.signIn.tagline] as const;
  });
  it.each(taglines)("%s: %s", (_, about, signIn) => {
    expect(signIn).toBe(about);
    expect(about).not.toMatch(/invis|unsichtbar|onzichtbar|見えない|보이지 않는|隐形/i);
  });
});

describe("the About window", () => {
  it("is titled, and presented with the content once the account is known", async () => {
    render(<AboutApp />);
    expect(document.title).toBe("About Kestro");
    await waitFor(() => expect(ipc.calls.find((call) => call.command === "plugin:window|set_title")?.args).toEqual({ title: "About Kestro" }));
    await waitFor(() => expect(ipc.commands()).toContain("account_me"));
    expect(presentedWhen.includes(true)).toBe(false);
    expect(screen.queryByRole("heading", { name: "Kestro" })).toBeNull();
    await act(async () => answerAccount({ profile: { user_id: "u1", email: "a@b.c" }, entitlement: { tier: "pro" } } as AccountRecord));
    await waitFor(() => expect(presentedWhen.at(-1)).toBe(true));
    expect(screen.getByRole("heading", { name: "Kestro" })).toBeTruthy();
    expect(await screen.findByText("Version 0.3.26")).toBeTruthy();
    expect(screen.getByText("Your AI assistant for interviews and calls")).toBeTruthy();
  });

  it("closes on Escape", async () => {
    render(<AboutApp />);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(ipc.commands()).toContain("plugin:window|close"));
  });
});
