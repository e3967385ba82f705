// A column's width handle: dragging moves the column at once, letting go (or losing the pointer)
// commits the width, and a double click restores the default. A width arriving from the settings
// replaces the local one only while no drag runs.
import { useCallback, useEffect, useRef, useState } from "react";

import { clamp, type WidthLimits } from "./layout";

export type HandleEdge = "right" | "left";

export interface WidthHandleOptions {
  limits: WidthLimits;
  /** The edge of the column the handle sits on: "right" grows to the right, "left" to the left. */
  edge: HandleEdge;
  stored: number;
  commit: (width: number) => void;
}

export interface WidthHandle {
  width: number;
  isResizing: boolean;
  beginResize: (pointerX: number) => void;
  moveResize: (pointerX: number) => void;
  endResize: () => void;
  resetWidth: () => void;
}

export function useWidthHandle({ limits, edge, stored, commit }: WidthHandleOptions): WidthHandle {
  const [width, setWidth] = useState(stored);
  const [isResizing, setResizing] = useState(false);
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const current = useRef(stored);
  const commitRef = useRef(commit);
  commitRef.current = commit;

  useEffect(() => {
    if (drag.current) return;
    current.current = stored;
    setWidth(stored);
  }, [stored]);

  const beginResize = useCallback((pointerX: number) => {
    drag.current = { startX: pointerX, startWidth: current.current };
    setResizing(true);
  }, []);

  const moveResize = useCallback(
    (pointerX: number) => {
      const started = drag.current;
      if (!started) return;
      const direction = edge === "right" ? 1 : -1;
      const next = clamp(started.startWidth + (pointerX - started.startX) * direction, limits.min, limits.max);
      current.current = next;
      setWidth(next);
    },
    [edge, limits.min, limits.max],
  );

  const endResize = useCallback(() => {
    if (!drag.current) return;
    drag.current = null;
    setResizing(false);
    commitRef.current(current.current);
  }, []);

  const resetWidth = useCallback(() => {
    current.current = limits.defaultWidth;
    setWidth(limits.defaultWidth);
    commitRef.current(limits.defaultWidth);
  }, [limits.defaultWidth]);

  return { width, isResizing, beginResize, moveResize, endResize, resetWidth };
}
