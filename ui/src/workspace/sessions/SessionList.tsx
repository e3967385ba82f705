// The sessions sidebar's content: "New session", the list of visible sessions with multi-selection,
// drag-and-drop ordering, rename and delete, and the rename and delete dialogs. The selection is
// the workspace's shared state: the window's Escape leaves the key to it while there is one.
import { Plus } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";

import type { StoredSession } from "../../clients/sessions";
import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { ContextMenu, type MenuEntry } from "../../controls/Menus";
import { useWorkspaceStateOf, useWorkspaceStore } from "../workspaceState";
import {
  dropIndicatorAt,
  droppedOrder,
  MARQUEE_DELAY_MS,
  MARQUEE_EASING,
  marqueeDurationMs,
  nextSelection,
  type DropIndicator,
  type Selection,
} from "./selection";
import "./sessions.css";

export const SESSION_DRAG_TYPE = "application/x-kestro-session";

export interface SessionListProps {
  sessions: readonly StoredSession[];
  displayedId: string | null;
  activeId: string | null;
  isOpen: boolean;
  guard: (action: () => void) => void;
  onSelect: (id: string) => void;
  onReorder: (ids: string[]) => void;
  onRename: (id: string, title: string) => void;
  /** Deletes the sessions; a rejection keeps the dialog open with the failure shown. */
  onDelete: (ids: string[]) => Promise<void>;
  onNewSession: () => void;
  /** The session bound to Listen while Listen is engaged or finishing. */
  listenBoundId?: string | null;
  /** Changes when a new session starts: the selection and the dialogs close. */
  resetSerial?: number;
  /** A request from outside the list (the toolbar menu) to rename or delete a session. */
  request?: { kind: "rename" | "delete"; id: string; serial: number } | null;
}

// Keys typed into a field are the field's.
const FIELDS = "input, textarea, [contenteditable]";
// Select-all inside a note's text selects that text.
const NOTE_TEXT = ".workspace-note-document-view, .workspace-note-editor";

export function SessionList(props: SessionListProps) {
  const { t } = useTranslation();
  const { sessions, displayedId, activeId, isOpen, guard } = props;
  const store = useWorkspaceStore();
  const selection = useWorkspaceStateOf(store, (facts) => facts.selection);
  const setSelection = (next: Selection | null | ((current: Selection | null) => Selection | null)) => store.setSelection(next);
  const [renaming, setRenaming] = useState<StoredSession | null>(null);
  const [deleting, setDeleting] = useState<StoredSession[] | null>(null);
  const [dragged, setDragged] = useState<string | null>(null);
  const [indicator, setIndicator] = useState<DropIndicator | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const marquee = useTitleMarquee();
  const order = sessions.map((session) => session.id);
  const multi = selection !== null;

  const [lastReset, setLastReset] = useState(props.resetSerial ?? 0);
  if ((props.resetSerial ?? 0) !== lastReset) {
    setLastReset(props.resetSerial ?? 0);
    setRenaming(null);
    setDeleting(null);
  }

  const [lastRequest, setLastRequest] = useState<number | null>(null);
  const request = props.request;
  if (request && request.serial !== lastRequest) {
    setLastRequest(request.serial);
    const target = sessions.find((session) => session.id === request.id);
    if (target) {
      if (request.kind === "rename") setRenaming(target);
      else setDeleting([target]);
    }
  }

  const click = (event: MouseEvent, id: string) => {
    const toggle = event.metaKey || event.ctrlKey;
    const range = event.shiftKey;
    guard(() => {
      if (!toggle && !range) setSelection(null);
      else setSelection((current) => nextSelection(order, current, displayedId ?? activeId ?? id, id, { toggle, range }));
      props.onSelect(id);
    });
  };

  // The window's key listener is added once and runs the handler of the latest render.
  const onKey = useRef<(event: KeyboardEvent) => void>(() => {});
  onKey.current = (event: KeyboardEvent) => {
    if (!isOpen || renaming || deleting) return;
    const target = event.target as HTMLElement | null;
    if (target?.closest?.(FIELDS) || target?.isContentEditable) return;
    if (event.key === "Escape" && selection) {
      // Taken: the workspace's own Escape (stopping Listen, cancelling a capture) does not act on it.
      event.preventDefault();
      setSelection(null);
    } else if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "a" && order.length && !target?.closest?.(NOTE_TEXT)) {
      event.preventDefault();
      const anchorId = selection?.anchorId ?? displayedId ?? activeId ?? order[0];
      setSelection({ anchorId, ids: new Set(order) });
    } else if ((event.key === "Backspace" || event.key === "Delete") && selection) {
      event.preventDefault();
      setDeleting(sessions.filter((session) => selection.ids.has(session.id)));
    }
  };
  useEffect(() => {
    const listener = (event: KeyboardEvent) => onKey.current(event);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);

  const rowsGeometry = () =>
    [...(list.current?.querySelectorAll<HTMLElement>(".workspace-session-row") ?? [])].map((row) => {
      const box = row.getBoundingClientRect();
      return { id: row.dataset.sessionId ?? "", top: box.top, bottom: box.bottom };
    });
  const dragOver = (event: DragEvent) => {
    if (dragged === null) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
    setIndicator(dropIndicatorAt(rowsGeometry(), event.clientY));
  };
  const drop = (event: DragEvent) => {
    event.preventDefault();
    const id = event.dataTransfer.getData(SESSION_DRAG_TYPE) || dragged;
    const at = indicator;
    setIndicator(null);
    setDragged(null);
    if (!id || !at) return;
    const next = droppedOrder(order, id, at);
    if (next) props.onReorder(next);
  };

  const rowEntries = (session: StoredSession): MenuEntry[] => {
    const inMulti = selection !== null && selection.ids.has(session.id) && selection.ids.size > 1;
    const targets = inMulti ? sessions.filter((s) => selection!.ids.has(s.id)) : [session];
    const entries: MenuEntry[] = [];
    if (!inMulti) {
      entries.push({ id: "rename", label: t("sessions.rename"), onSelect: () => setRenaming(session) });
      entries.push({ type: "separator", id: "separator" });
    }
    entries.push({ id: "delete", label: t("common.delete"), onSelect: () => setDeleting(targets) });
    return entries;
  };

  return (
    <div className="workspace-session-list-area">
      <button type="button" className="workspace-new-session" onClick={props.onNewSession} tabIndex={isOpen ? 0 : -1}>
        <Plus size={14} aria-hidden="true" />
        {t("sessions.newSession")}
      </button>
      <h2 className="workspace-session-list-heading">{t("sessions.heading")}</h2>
      <div
        ref={list}
        className="workspace-session-list"
        role="listbox"
        aria-multiselectable="true"
        aria-label={t("sessions.heading")}
        onDragOver={dragOver}
        onDragLeave={(event) => {
          if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setIndicator(null);
        }}
        onDrop={drop}
      >
        {sessions.length === 0 ? <p className="workspace-session-list-empty">{t("sessions.empty")}</p> : null}
        {sessions.map((session) => {
          const active = !multi && session.id === displayedId;
          const selected = multi ? selection.ids.has(session.id) : active;
          const classes = [
            "workspace-session-row",
            active && "is-active",
            multi && selected && "is-selected",
            indicator?.sessionId === session.id && `is-drop-${indicator.edge}`,
            dragged === session.id && "is-dragging",
          ];
          return (
            <div
              key={session.id}
              className={classes.filter(Boolean).join(" ")}
              data-session-id={session.id}
              role="option"
              aria-selected={selected}
              onMouseEnter={(event) => marquee.start(event.currentTarget)}
              onMouseLeave={marquee.reset}
            >
              <ContextMenu entries={rowEntries(session)}>
                <button
                  type="button"
                  className="workspace-session-title"
                  aria-current={active ? "page" : undefined}
                  tabIndex={isOpen ? 0 : -1}
                  draggable={!multi}
                  onClick={(event) => click(event, session.id)}
                  onDoubleClick={() => setRenaming(session)}
                  onDragStart={(event) => {
                    marquee.reset();
                    event.dataTransfer.effectAllowed = "move";
                    event.dataTransfer.setData(SESSION_DRAG_TYPE, session.id);
                    setDragged(session.id);
                  }}
                  onDragEnd={() => {
                    setDragged(null);
                    setIndicator(null);
                  }}
                >
                  <span className="workspace-session-title-text">{session.title.trim() || t("sessions.untitled")}</span>
                </button>
              </ContextMenu>
            </div>
          );
        })}
      </div>
      {renaming ? (
        <RenameDialog
          title={renaming.title}
          onCancel={() => setRenaming(null)}
          onConfirm={(title) => {
            props.onRename(renaming.id, title);
            setRenaming(null);
          }}
        />
      ) : null}
      {deleting ? (
        <DeleteDialog
          sessions={deleting}
          blocked={!!props.listenBoundId && deleting.some((session) => session.id === props.listenBoundId)}
          onCancel={() => setDeleting(null)}
          onConfirm={async (ids) => {
            await props.onDelete(ids);
            setDeleting(null);
            setSelection(null);
          }}
        />
      ) : null}
    </div>
  );
}

/** Scrolls a hovered row's title to its end when it does not fit, after a moment of hovering. */
function useTitleMarquee() {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const running = useRef<Animation | null>(null);
  const reset = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    running.current?.cancel();
    running.current = null;
  };
  useEffect(() => reset, []);
  const start = (row: HTMLElement) => {
    reset();
    timer.current = setTimeout(() => {
      const box = row.querySelector<HTMLElement>(".workspace-session-title");
      const text = row.querySelector<HTMLElement>(".workspace-session-title-text");
      if (!box || !text?.animate) return;
      const distance = text.scrollWidth - box.clientWidth;
      if (distance <= 0) return;
      const direction = getComputedStyle(box).direction === "rtl" ? 1 : -1;
      running.current = text.animate([{ transform: "translateX(0)" }, { transform: `translateX(${direction * distance}px)` }], {
        duration: marqueeDurationMs(distance),
        easing: MARQUEE_EASING,
        fill: "forwards",
      });
    }, MARQUEE_DELAY_MS);
  };
  return { start, reset };
}

function RenameDialog({ title, onCancel, onConfirm }: { title: string; onCancel: () => void; onConfirm: (title: string) => void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(title);
  const selectedOnce = useRef(false);
  return (
    <ConfirmDialog
      analyticsId="session_rename"
      title={t("sessions.renameTitle")}
      description={
        <input
          className="workspace-rename-field"
          aria-label={t("sessions.renameTitle")}
          value={value}
          placeholder={t("sessions.untitled")}
          autoFocus
          onFocus={(event) => {
            if (selectedOnce.current) return;
            selectedOnce.current = true;
            event.currentTarget.select();
          }}
          onChange={(event) => setValue(event.target.value)}
        />
      }
      cancelLabel={t("common.cancel")}
      confirmLabel={t("common.rename")}
      confirmDisabled={!value.trim()}
      onCancel={onCancel}
      onConfirm={() => onConfirm(value.trim())}
    />
  );
}

function DeleteDialog({
  sessions,
  blocked,
  onCancel,
  onConfirm,
}: {
  sessions: StoredSession[];
  blocked: boolean;
  onCancel: () => void;
  onConfirm: (ids: string[]) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const one = sessions.length === 1;
  const name = one ? sessions[0].title.trim() || t("sessions.untitled") : "";
  return (
    <ConfirmDialog
      analyticsId="session_delete"
      title={one ? t("sessions.deleteOneTitle") : t("sessions.deleteManyTitle", { count: sessions.length })}
      description={one ? t("sessions.deleteOneText", { name }) : t("sessions.deleteManyText", { count: sessions.length })}
      error={blocked ? t("sessions.stopListenFirst") : undefined}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("common.delete")}
      confirmDisabled={blocked}
      isBusy={busy}
      onCancel={onCancel}
      onConfirm={() => {
        setBusy(true);
        onConfirm(sessions.map((session) => session.id)).catch(() => setBusy(false));
      }}
    />
  );
}
