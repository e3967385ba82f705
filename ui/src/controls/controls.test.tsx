import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

const tracked = vi.hoisted(() => [] as [string, unknown][]);
vi.mock("../shared/analytics", () => ({ trackEvent: (event: string, properties: unknown) => tracked.push([event, properties]) }));

import { installFakeIpc } from "../testing/fakeIpc";
import { useDialogAnalytics, useViewedEvent } from "./analyticsHooks";
import { downloadPageUrl, openDownloadPage } from "./downloadPage";
import { DropdownMenu, type MenuEntry } from "./Menus";
import { SelectMenu } from "./SelectMenu";
import { SettingsToggle } from "./SettingsToggle";
import { Tooltip } from "./Tooltip";

beforeEach(() => {
  tracked.length = 0;
});

describe("analytics hooks", () => {
  it("report a view each time its key changes to a new value other than null", () => {
    const { rerender } = renderHook(({ key }) => useViewedEvent("plan_viewed", key, { key: String(key) }), { initialProps: { key: null as string | null } });
    for (const key of ["a", "a", null, "b", "b", "a"]) rerender({ key });
    expect(tracked).toEqual([
      ["plan_viewed", { key: "a" }],
      ["plan_viewed", { key: "b" }],
      ["plan_viewed", { key: "a" }],
    ]);
  });

  it("report a dialog once when enabled, and its actions only with an id", () => {
    const { result, rerender } = renderHook(({ id, enabled }) => useDialogAnalytics(id, enabled), { initialProps: { id: "upgrade" as string | null, enabled: false } });
    result.current("close");
    rerender({ id: "upgrade", enabled: true });
    rerender({ id: null, enabled: true });
    result.current("close");
    expect(tracked).toEqual([
      ["dialog_action", { dialog: "upgrade", action: "close" }],
      ["dialog_opened", { dialog: "upgrade" }],
    ]);
  });
});

describe("menus", () => {
  it("give every entry a check column once one is checked, and report a check entry's new state", async () => {
    const user = userEvent.setup();
    const onPin = vi.fn();
    const onRename = vi.fn();
    const entries: MenuEntry[] = [
      { type: "checkbox", id: "pin", checked: true, label: "Pin", onSelect: onPin },
      { type: "separator", id: "s" },
      { id: "rename", label: "Rename", onSelect: onRename, trailing: "F2" },
    ];
    const menu = () => render(<DropdownMenu trigger={<button type="button">More</button>} entries={entries} />);
    const first = menu();
    await user.click(screen.getByRole("button", { name: "More" }));
    await screen.findByRole("menu");
    const items = [screen.getByRole("menuitemcheckbox", { name: "Pin" }), screen.getByRole("menuitem", { name: /Rename/ })];
    expect(items.map((item) => item.classList.contains("has-check-column"))).toEqual([true, true]);
    await user.click(screen.getByRole("menuitemcheckbox", { name: "Pin" }));
    expect(onPin).toHaveBeenCalledWith(false);
    first.unmount();
    menu();
    await user.click(screen.getByRole("button", { name: "More" }));
    await user.click(await screen.findByRole("menuitem", { name: /Rename/ }));
    expect(onRename).toHaveBeenCalledOnce();
  });
});

describe("select, switch and tooltip", () => {
  it("the select shows the chosen label and reports a new choice", async () => {
    const user = userEvent.setup();
    const onValueChange = vi.fn();
    const options = [
      { value: "system", label: "System" },
      { value: "dark", label: "Dark" },
    ];
    render(<SelectMenu ariaLabel="Appearance" value="system" options={options} onValueChange={onValueChange} />);
    const trigger = screen.getByRole("combobox", { name: "Appearance" });
    expect(trigger.textContent).toContain("System");
    await user.click(trigger);
    await user.click(await screen.findByRole("option", { name: "Dark" }));
    expect(onValueChange).toHaveBeenCalledWith("dark");
  });

  it("the switch is named by its label and reports the new state unless disabled", () => {
    const onChange = vi.fn();
    const { rerender } = render(<SettingsToggle label="Automatically download Kestro updates" checked={false} onChange={onChange} />);
    fireEvent.click(screen.getByRole("switch", { name: "Automatically download Kestro updates" }));
    expect(onChange).toHaveBeenCalledWith(true);
    rerender(<SettingsToggle label="Automatically download Kestro updates" checked={false} onChange={onChange} disabled />);
    fireEvent.click(screen.getByRole("switch", { name: "Automatically download Kestro updates" }));
    expect(onChange).toHaveBeenCalledOnce();
  });

  it("the tooltip opens on keyboard focus", async () => {
    render(<Tooltip label="Pin Kestro" trigger={<button type="button">Pin</button>} />);
    act(() => screen.getByRole("button", { name: "Pin" }).focus());
    expect((await screen.findByText("Pin Kestro")).className).toContain("app-tooltip");
  });
});

describe("download page", () => {
  it("opens the download address through the opener alone, and only logs a failure", async () => {
    const ipc = installFakeIpc();
    const opened: unknown[] = [];
    ipc.handle("plugin:opener|open_url", (call) => void opened.push(call.args));
    await openDownloadPage();
    expect(opened).toEqual([{ url: downloadPageUrl }]);
    ipc.handle("plugin:opener|open_url", () => {
      throw "url not allowed";
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDownloadPage();
    expect(error).toHaveBeenCalledWith("Could not open the Kestro download page", "url not allowed");
  });
});
