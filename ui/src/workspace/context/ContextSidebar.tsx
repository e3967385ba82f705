// The context panel as the workspace's right-hand sidebar: the header with the toggle and the create
// button, the scrolling body, and the handle on its left edge that drags its width.
import { PanelRight, Plus } from "lucide-react";
import { useState, type CSSProperties, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

/** How the sidebar is shown and sized: the panel's own props, handed on. */
export interface ContextSidebarFrame {
  isOpen: boolean;
  onToggle: () => void;
  /** The sidebar's width in points, and the report of a new width from the handle. */
  width?: number;
  onWidthChange: (width: number) => void;
  /** Told when a drag of the handle ends, and when the handle is double-clicked. */
  onWidthCommit?: () => void;
  onWidthReset?: () => void;
  layout: "docked" | "overlay";
}

export interface ContextSidebarProps extends ContextSidebarFrame {
  createDisabled: boolean;
  onCreate: () => void;
  /** The body's content. */
  children: ReactNode;
  /** Drawn after the handle, at the end of the sidebar. */
  dialogs: ReactNode;
}

export function ContextSidebar(props: ContextSidebarProps) {
  const { isOpen, onToggle, width, onWidthChange, onWidthCommit, onWidthReset, layout, createDisabled, onCreate, children, dialogs } = props;
  const { t } = useTranslation();
  const [resizing, setResizing] = useState(false);

  const startResize = (event: PointerEvent<HTMLDivElement>) => {
    if (width === undefined) return;
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = width;
    const target = event.currentTarget;
    target.setPointerCapture?.(event.pointerId);
    setResizing(true);
    const move = (next: globalThis.PointerEvent) => onWidthChange(startWidth - (next.clientX - startX));
    const end = () => {
      setResizing(false);
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", end);
      target.removeEventListener("pointercancel", end);
      target.removeEventListener("lostpointercapture", end);
      onWidthCommit?.();
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", end);
    target.addEventListener("pointercancel", end);
    target.addEventListener("lostpointercapture", end);
  };

  const classes = ["workspace-context-sidebar", isOpen ? "is-open" : "", layout === "overlay" ? "is-overlay" : "", resizing ? "is-width-resizing" : ""];
  const style = width === undefined ? undefined : ({ "--workspace-context-width": `${width}px` } as CSSProperties);
  return (
    <aside className={classes.filter(Boolean).join(" ")} aria-label={t("projects.context.title")} style={style} inert={!isOpen}>
      <header className="workspace-context-header" data-drag-region>
        <button type="button" className="project-context-icon-button" aria-label={t("projects.context.title")} aria-expanded={isOpen} onClick={onToggle}>
          <PanelRight size={14} aria-hidden="true" />
        </button>
        <h2>{t("projects.context.title")}</h2>
        <button type="button" className="project-context-icon-button" aria-label={t("projects.context.customPresets.createEmptyTitle")} disabled={createDisabled} onClick={onCreate}>
          <Plus size={14} aria-hidden="true" />
        </button>
      </header>
      <div className="workspace-context-body">{children}</div>
      <div className="workspace-context-width-handle" role="separator" aria-orientation="vertical" onPointerDown={startResize} onDoubleClick={onWidthReset} />
      {dialogs}
    </aside>
  );
}
