import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { CONTEXT_WIDTH, SESSIONS_WIDTH } from "./layout";
import { useWidthHandle, type WidthHandleOptions } from "./useWidthHandle";

function handle(options: Partial<WidthHandleOptions> = {}) {
  const commit = vi.fn();
  const hook = renderHook((props: WidthHandleOptions) => useWidthHandle(props), {
    initialProps: { limits: SESSIONS_WIDTH, edge: "right", stored: 256, commit, ...options },
  });
  return { hook, commit };
}

describe("a column's width handle", () => {
  it("follows the pointer within the limits, commits on release, and a double click restores the default", () => {
    const { hook, commit } = handle();
    act(() => hook.result.current.beginResize(100));
    act(() => hook.result.current.moveResize(300));
    expect(hook.result.current).toMatchObject({ width: 320, isResizing: true });
    act(() => hook.result.current.moveResize(-200));
    expect(hook.result.current.width).toBe(210);
    expect(commit).not.toHaveBeenCalled();
    act(() => hook.result.current.moveResize(130));
    act(() => hook.result.current.endResize());
    expect(hook.result.current).toMatchObject({ width: 286, isResizing: false });
    expect(commit).toHaveBeenLastCalledWith(286);
    act(() => hook.result.current.resetWidth());
    expect(hook.result.current.width).toBe(256);
    expect(commit).toHaveBeenLastCalledWith(256);
  });

  it("grows to the left from a handle on the left edge", () => {
    const { hook } = handle({ limits: CONTEXT_WIDTH, edge: "left", stored: 304 });
    act(() => hook.result.current.beginResize(500));
    act(() => hook.result.current.moveResize(450));
    expect(hook.result.current.width).toBe(354);
  });

  it("takes a stored width from the settings only while no drag runs", () => {
    const { hook, commit } = handle();
    act(() => hook.result.current.beginResize(0));
    act(() => hook.result.current.moveResize(20));
    hook.rerender({ limits: SESSIONS_WIDTH, edge: "right", stored: 300, commit });
    expect(hook.result.current.width).toBe(276);
    act(() => hook.result.current.endResize());
    hook.rerender({ limits: SESSIONS_WIDTH, edge: "right", stored: 240, commit });
    expect(hook.result.current.width).toBe(240);
  });
});
