import { act, createEvent, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import type { StoredSession } from "../../clients/sessions";
import { SESSION_DRAG_TYPE, SessionList, type SessionListProps } from "./SessionList";

const sessions: StoredSession[] = ["One", "Two", "Three"].map((title, k) => ({
  id: `s${k + 1}`,
  title,
  text: "",
  contextId: `ctx-${k + 1}`,
  createdAt: "",
  updatedAt: "",
}));

function renderList(overrides: Partial<SessionListProps> = {}) {
  const props: SessionListProps = {
    sessions,
    displayedId: "s3",
    activeId: "s3",
    isOpen: true,
    guard: (action) => action(),
    onSelect: vi.fn(),
    onReorder: vi.fn(),
    onRename: vi.fn(),
    onDelete: vi.fn(async () => {}),
    onNewSession: vi.fn(),
    ...overrides,
  };
  render(<SessionList {...props} />);
  return props;
}

const row = (name: string) => screen.getByRole("option", { name });
const selected = () => screen.getAllByRole("option").filter((option) => option.getAttribute("aria-selected") === "true").map((option) => option.textContent);

describe("SessionList", () => {
  it("selects a range with Shift, toggles with Ctrl, and deletes the selection with the Delete key", async () => {
    const props = renderList();
    expect(row("Three").classList.contains("is-active")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "One" }), { shiftKey: true });
    expect(selected()).toEqual(["One", "Two", "Three"]);
    expect(row("Three").classList.contains("is-active")).toBe(false);
    // Rows of a multi-selection are not dragged.
    expect(screen.getByRole("button", { name: "Two" }).getAttribute("draggable")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "Two" }), { ctrlKey: true });
    expect(selected()).toEqual(["One", "Three"]);
    expect(props.onSelect).toHaveBeenLastCalledWith("s2");

    fireEvent.keyDown(window, { key: "Delete" });
    expect(await screen.findByText("Delete 2 sessions?")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Delete" })));
    expect(props.onDelete).toHaveBeenCalledWith(["s1", "s3"]);
    // The selection is gone: only the displayed row is marked again.
    expect(selected()).toEqual(["Three"]);
    expect(document.querySelectorAll(".is-selected")).toHaveLength(0);
  });

  it("reorders by dropping a row after another, and sends nothing for a drop that changes nothing", () => {
    const props = renderList();
    const rows = screen.getAllByRole("option");
    rows.forEach((option, k) => {
      option.getBoundingClientRect = () => ({ top: k * 30, bottom: k * 30 + 30, left: 0, right: 100, width: 100, height: 30, x: 0, y: k * 30, toJSON: () => ({}) });
    });
    const data = new Map<string, string>();
    const dataTransfer = { setData: (type: string, value: string) => data.set(type, value), getData: (type: string) => data.get(type) ?? "", effectAllowed: "", dropEffect: "" };
    const list = screen.getByRole("listbox", { name: "Sessions" });
    const dragOver = (clientY: number) => {
      const event = createEvent.dragOver(list, { dataTransfer });
      Object.defineProperty(event, "clientY", { value: clientY });
      fireEvent(list, event);
    };

    fireEvent.dragStart(screen.getByRole("button", { name: "Three" }), { dataTransfer });
    expect(data.get(SESSION_DRAG_TYPE)).toBe("s3");
    dragOver(50);
    expect(rows[1].classList.contains("is-drop-after")).toBe(true);
    fireEvent.drop(list, { dataTransfer });
    expect(props.onReorder).not.toHaveBeenCalled();

    fireEvent.dragStart(screen.getByRole("button", { name: "Three" }), { dataTransfer });
    dragOver(5);
    fireEvent.drop(list, { dataTransfer });
    expect(props.onReorder).toHaveBeenCalledWith(["s3", "s1", "s2"]);
  });

  it("keeps a session bound to a running Listen from being deleted", async () => {
    const props = renderList({ listenBoundId: "s2", request: { kind: "delete", id: "s2", serial: 1 } });
    expect(await screen.findByText("Delete this session?")).toBeTruthy();
    expect(screen.getByText("“Two” will be permanently removed")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Stop Listen before deleting this note");
    expect((screen.getByRole("button", { name: "Delete" }) as HTMLButtonElement).disabled).toBe(true);
    expect(props.onDelete).not.toHaveBeenCalled();
  });

  it("renames with the trimmed title and refuses a blank one", async () => {
    const props = renderList();
    fireEvent.doubleClick(screen.getByRole("button", { name: "Two" }));
    const field = await screen.findByRole("textbox", { name: "Rename session" });
    fireEvent.change(field, { target: { value: "   " } });
    expect((screen.getByRole("button", { name: "Rename" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  Interview  " } });
    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    expect(props.onRename).toHaveBeenCalledWith("s2", "Interview");
  });
});
