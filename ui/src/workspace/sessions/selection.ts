// The pure rules of the sessions list: multi-selection by modifier clicks, the drop position while
// dragging a row, the order a drop makes, and which session contexts a change leaves unused.

export interface Selection {
  anchorId: string;
  ids: ReadonlySet<string>;
}

export interface ClickModifiers {
  toggle: boolean;
  range: boolean;
}

/**
 * The selection after a modifier click on `clickedId`. `referenceId` is the displayed session,
 * else the active one, else the clicked one; it stands for the selection while there is none.
 */
export function nextSelection(order: readonly string[], current: Selection | null, referenceId: string, clickedId: string, modifiers: ClickModifiers): Selection | null {
  const set = current ? current.ids : new Set([referenceId]);
  const anchor = current ? current.anchorId : referenceId;
  let ids: Set<string>;
  let anchorId: string;
  if (modifiers.range) {
    ids = modifiers.toggle ? new Set(set) : new Set();
    const from = order.indexOf(anchor);
    const to = order.indexOf(clickedId);
    if (from < 0 || to < 0) {
      ids.add(clickedId);
      anchorId = clickedId;
    } else {
      for (let k = Math.min(from, to); k <= Math.max(from, to); k++) ids.add(order[k]);
      anchorId = anchor;
    }
  } else {
    ids = new Set(set);
    if (ids.has(clickedId)) ids.delete(clickedId);
    else ids.add(clickedId);
    anchorId = clickedId;
  }
  return ids.size ? { anchorId, ids } : null;
}

export interface DropIndicator {
  edge: "before" | "after";
  sessionId: string;
}

/** Where a row dragged to `pointerY` would land, given the rows' vertical extents in list order. */
export function dropIndicatorAt(rows: readonly { id: string; top: number; bottom: number }[], pointerY: number): DropIndicator | null {
  for (const row of rows) {
    const middle = (row.top + row.bottom) / 2;
    if (middle > pointerY) return { edge: "before", sessionId: row.id };
    if (pointerY >= middle && pointerY < row.bottom) return { edge: "after", sessionId: row.id };
  }
  const last = rows[rows.length - 1];
  return last ? { edge: "after", sessionId: last.id } : null;
}

/** The visible order after dropping `draggedId` at the indicator, or null when nothing changes. */
export function droppedOrder(order: readonly string[], draggedId: string, indicator: DropIndicator): string[] | null {
  const from = order.indexOf(draggedId);
  const target = order.indexOf(indicator.sessionId);
  if (from < 0 || target < 0 || draggedId === indicator.sessionId) return null;
  const rest = order.filter((id) => id !== draggedId);
  let at = indicator.edge === "before" ? target : target + 1;
  if (from < target) at -= 1;
  rest.splice(at, 0, draggedId);
  return rest.every((id, k) => id === order[k]) ? null : rest;
}

/** The contexts of `removed` sessions that no remaining stored session uses and that are not the
 * current session context. Remaining means every stored session, other accounts' included. */
export function unusedContexts(removed: readonly { contextId: string }[], remaining: readonly { contextId: string }[], currentContextId: string): string[] {
  const used = new Set(remaining.map((session) => session.contextId));
  used.add(currentContextId);
  return [...new Set(removed.map((session) => session.contextId))].filter((id) => !!id && !used.has(id));
}

export const MARQUEE_DELAY_MS = 1000;
export const MARQUEE_SPEED_PX_PER_S = 40;

/** How long a row title takes to scroll `distance` px to its end. */
export function marqueeDurationMs(distance: number): number {
  return Math.min(7000, Math.max(1600, (distance / MARQUEE_SPEED_PX_PER_S) * 1000));
}

/** The easing (1 − cos(π·t)) / 2 as a cubic Bézier. */
export const MARQUEE_EASING = "cubic-bezier(0.37, 0, 0.63, 1)";
