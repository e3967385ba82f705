import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const tracked = vi.hoisted(() => [] as [string, unknown][]);
vi.mock("../shared/analytics", () => ({ trackEvent: (event: string, properties: unknown) => tracked.push([event, properties]) }));

import { ConfirmDialog, StealthDisableDialog } from "./ConfirmDialog";

function renderDialog(props: Partial<Parameters<typeof ConfirmDialog>[0]> = {}) {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  const view = render(
    <ConfirmDialog analyticsId="rename" title="Rename" description="Give it a new name" confirmLabel="Save" cancelLabel="Cancel" onConfirm={onConfirm} onCancel={onCancel} {...props} />,
  );
  return { onConfirm, onCancel, view };
}

beforeEach(() => {
  tracked.length = 0;
});

describe("confirmation dialog", () => {
  it("confirms with the primary button and reports it once opened and once confirmed", () => {
    const { onConfirm, onCancel } = renderDialog();
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(onConfirm).toHaveBeenCalledOnce();
    expect(onCancel).not.toHaveBeenCalled();
    expect(tracked).toEqual([
      ["dialog_opened", { dialog: "rename" }],
      ["dialog_action", { dialog: "rename", action: "confirm" }],
    ]);
  });

  it.each([
    ["a plain Enter on another button presses the primary one", {}, 1],
    ["Enter with Shift does nothing", { shiftKey: true }, 0],
    ["Enter with Ctrl does nothing", { ctrlKey: true }, 0],
    ["a repeating Enter does nothing", { repeat: true }, 0],
    ["Enter while composing does nothing", { isComposing: true }, 0],
  ])("%s", (_name, modifiers, presses) => {
    const { onConfirm } = renderDialog();
    fireEvent.keyDown(screen.getByRole("button", { name: "Cancel" }), { key: "Enter", ...modifiers });
    expect(onConfirm).toHaveBeenCalledTimes(presses);
  });

  it("Enter in a text field presses the primary button, Enter in a multi-line field does not", () => {
    const onConfirm = vi.fn();
    render(
      <ConfirmDialog
        analyticsId="rename"
        title="Rename"
        description={
          <>
            <input aria-label="Name" />
            <textarea aria-label="Notes" />
          </>
        }
        confirmLabel="Save"
        onConfirm={onConfirm}
        onCancel={() => {}}
      />,
    );
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Notes" }), { key: "Enter" });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Name" }), { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledOnce();
  });

  it("does not confirm while confirm-disabled, and shows its error as an alert", () => {
    const { onConfirm } = renderDialog({ confirmDisabled: true, error: "Name taken" });
    fireEvent.keyDown(screen.getByRole("button", { name: "Cancel" }), { key: "Enter" });
    fireEvent.submit(screen.getByRole("button", { name: "Save" }).closest("form")!);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("Name taken");
  });

  it("Escape and the cancel button dismiss; a busy dialog ignores Escape and disables both buttons", () => {
    const { onCancel, view } = renderDialog();
    fireEvent.keyDown(screen.getByRole("button", { name: "Save" }), { key: "Escape" });
    expect(onCancel).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledTimes(2);
    expect(tracked.filter(([event]) => event === "dialog_action")).toEqual([
      ["dialog_action", { dialog: "rename", action: "dismiss" }],
      ["dialog_action", { dialog: "rename", action: "dismiss" }],
    ]);
    view.unmount();

    const busy = renderDialog({ isBusy: true });
    fireEvent.keyDown(screen.getByRole("button", { name: "Save" }), { key: "Escape" });
    expect(busy.onCancel).not.toHaveBeenCalled();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Save" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Cancel" }).disabled).toBe(true);
  });

  it("gives focus back to the element focused when it opened", () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const { view } = renderDialog();
    view.unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it("the Stealth-off dialog uses its fixed texts and analytics id", () => {
    const onConfirm = vi.fn();
    render(<StealthDisableDialog onConfirm={onConfirm} onCancel={() => {}} />);
    expect(screen.getByRole("alertdialog").textContent).toContain("Kestro will show on the taskbar again");
    screen.getByText("Turn off Stealth?");
    screen.getByRole("button", { name: "Keep Stealth" });
    fireEvent.click(screen.getByRole("button", { name: "Turn Off" }));
    expect(onConfirm).toHaveBeenCalledOnce();
    expect(tracked[0]).toEqual(["dialog_opened", { dialog: "stealth_disable" }]);
  });
});
