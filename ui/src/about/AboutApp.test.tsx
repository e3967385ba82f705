import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const presentedWhen = vi.hoisted(() => [] as boolean[]);
vi.mock("../shared/presentWindow", () => ({ usePresentWindow: (ready: boolean) => presentedWhen.push(ready) }));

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
  });

  it("closes on Escape", async () => {
    render(<AboutApp />);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(ipc.commands()).toContain("plugin:window|close"));
  });
});
