import { act, cleanup, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { i18n } from "../shared/i18n";
import { installFakeIpc } from "../testing/fakeIpc";
import { AboutContent, AboutFooter, bugReportUrl } from "../about/AboutDetails";
import { useLaunchAtLogin } from "./launchAtLogin";
import { updateButtonDisabled, updateButtonLabel, updateStatusLine, type UpdateStatus } from "./updateStatus";

afterEach(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

describe("launch at login", () => {
  it("ignores a read that finishes while a write runs", async () => {
    const ipc = installFakeIpc("settings");
    const reads = [deferred<boolean>(), deferred<boolean>()];
    let read = 0;
    ipc.reply("get_launch_at_login", () => reads[read++].promise as never);
    const write = deferred<boolean>();
    ipc.reply("set_launch_at_login", () => write.promise as never);
    const { result } = renderHook(() => useLaunchAtLogin());
    expect(result.current.known).toBe(false);
    await act(async () => reads[0].resolve(false));
    expect(result.current).toMatchObject({ enabled: false, known: true });

    act(() => void result.current.change(true));
    act(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(read).toBe(2));
    expect(result.current.writing).toBe(true);
    await act(async () => write.resolve(true));
    await act(async () => reads[1].resolve(false));
    expect(result.current).toMatchObject({ enabled: true, writing: false, writeFailed: false });
  });

  it("reports a failed read and a failed write, keeping the switch as it was", async () => {
    const ipc = installFakeIpc("settings");
    let fail = true;
    ipc.reply("get_launch_at_login", () => (fail ? Promise.reject("no autostart") : (true as never)));
    ipc.reply("set_launch_at_login", () => Promise.reject("read-only"));
    const { result } = renderHook(() => useLaunchAtLogin());
    await waitFor(() => expect(result.current.readFailed).toBe(true));
    fail = false;
    act(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(result.current).toMatchObject({ enabled: true, known: true, readFailed: false }));
    await act(async () => result.current.change(false));
    expect(result.current).toMatchObject({ enabled: true, writeFailed: true, writing: false });
  });
});

describe("the update row's texts", () => {
  const t = i18n.t.bind(i18n);
  const status = (name: UpdateStatus["status"], version: string | null = "1.2.0", progress: number | null = null): UpdateStatus => ({ status: name, version, progress });
  it.each([
    [null, "0.3.26", "", "Check for Updates", false],
    [status("checking"), "0.3.26", "", "Checking…", true],
    [status("disabled"), "0.3.26", "Updates are not configured for this build", "Check for Updates", false],
    [status("upToDate"), undefined, "", "Check for Updates", false],
    [status("upToDate"), null, "Kestro is up to date", "Check for Updates", false],
    [status("upToDate"), "0.3.26", "Kestro v0.3.26 is up to date", "Check for Updates", false],
    // A failed check is checked again; a failed download or install of a known version is retried.
    [status("error", null), "0.3.26", "Couldn’t check for updates", "Check Again", false],
    [status("error", "1.2.0"), "0.3.26", "Couldn’t check for updates", "Retry update", false],
    [status("available"), "0.3.26", "Kestro v1.2.0 is available", "Download Update (v1.2.0)", false],
    [status("downloading", "1.2.0", 42), "0.3.26", "Downloading version 1.2.0…", "42%", true],
    [status("downloading", "1.2.0", null), "0.3.26", "Downloading version 1.2.0…", "…", true],
    [status("ready"), "0.3.26", "Version 1.2.0 is ready", "Restart to update", false],
  ])("%j with the own version %j", (record, own, line, label, disabled) => {
    expect([updateStatusLine(record, own, t), updateButtonLabel(record, t), updateButtonDisabled(record)]).toEqual([line, label, disabled]);
  });
});

describe("the About content", () => {
  it("shows the support address to copy when no mail program opens the link", async () => {
    const ipc = installFakeIpc("settings");
    ipc.handle("plugin:app|version", () => "0.3.26");
    ipc.handle("plugin:opener|open_url", () => {
      throw "could not open mailto:support@kestro.example: No application is registered as handling this file";
    });
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text: string) => void writes.push(text) } });
    render(
      <AboutContent tier="free">
        <AboutFooter showSupport />
      </AboutContent>,
    );
    for (const link of ["Contact Support", "Report a bug"]) {
      act(() => screen.getByRole("link", { name: link }).click());
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toBe(
        "Could not open a mail program: could not open mailto:support@kestro.example: No application is registered as handling this file",
      );
      expect(screen.getByText("support@kestro.example").hasAttribute("data-selectable-text")).toBe(true);
    }
    act(() => screen.getByRole("button", { name: "Copy address" }).click());
    await screen.findByRole("button", { name: "Copied" });
    expect(writes).toEqual(["support@kestro.example"]);
  });

  it("puts the version and the platform into the bug report's subject, without an unreadable version", () => {
    expect(bugReportUrl("0.3.26", "help@kestro.example")).toBe("mailto:help@kestro.example?subject=Kestro%20bug%20report%20(v0.3.26%2C%20Linux)");
    expect(bugReportUrl(null, "help@kestro.example")).toBe("mailto:help@kestro.example?subject=Kestro%20bug%20report%20(Linux)");
  });

  it("shows the PRO badge only for PRO accounts, and the support links only when asked", async () => {
    const ipc = installFakeIpc("about");
    ipc.handle("plugin:app|version", () => "0.3.26");
    const { rerender } = render(
      <AboutContent tier="pro">
        <AboutFooter />
      </AboutContent>,
    );
    await screen.findByText("Version 0.3.26");
    expect(screen.getByText("PRO")).toBeTruthy();
    expect(screen.getAllByRole("link").map((link) => link.textContent)).toEqual(["kestro.example"]);
    rerender(
      <AboutContent tier="free">
        <AboutFooter showSupport />
      </AboutContent>,
    );
    expect(screen.queryByText("PRO")).toBeNull();
    expect(screen.getAllByRole("link").map((link) => link.textContent)).toEqual(["kestro.example", "Contact Support", "Report a bug"]);
  });
});
