// Files dropped onto the context panel's drop zone by another program (a file manager, the
// desktop, a mail client). The engine hands the page no file for such a drop: the program takes
// the files and tells the page their ids, names and sizes and where they landed. A drop on the zone
// adds them as documents, each read by its id when it is uploaded; a drop elsewhere is not the
// panel's. A drop that brings no file says so.
import { useEffect, useRef, type RefObject } from "react";
import { useTranslation } from "react-i18next";

import { modeToast } from "../../controls/modeToast";
import { invokeCommand, listen } from "../../shared/ipc";
import type { FilesDropped } from "../../shared/events";
import type { DocumentFile } from "./documents";
import { TOAST_ERROR_MS } from "./projectContext";

/** Whether the point (CSS pixels of the page) lies on the element. */
export function liesOn(element: Element, x: number, y: number): boolean {
  const box = element.getBoundingClientRect();
  return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
}

/** The dropped files as documents to upload, each read once by its id. */
export function droppedDocuments(drop: FilesDropped): DocumentFile[] {
  return drop.files.map((file) => ({ name: file.name, size: file.size, read: () => invokeCommand("context_file_read", { id: file.id }) }));
}

/**
 * Takes drops from other programs onto `zone` while `enabled` (the zone takes drops): `addFiles`
 * gets the files, checked and uploaded as files dropped in the page are.
 */
export function useNativeFileDrop(zone: RefObject<HTMLElement | null>, enabled: boolean, addFiles: (files: DocumentFile[]) => void): void {
  const { t } = useTranslation();
  const latest = useRef({ enabled, addFiles, t });
  latest.current = { enabled, addFiles, t };
  useEffect(() => {
    const unlisten = listen("context-files-dropped", ({ payload }) => {
      const target = zone.current;
      const now = latest.current;
      if (!target || !now.enabled || !liesOn(target, payload.x, payload.y)) return;
      if (payload.files.length === 0) {
        modeToast.show("session", { content: { type: "message", message: now.t("projects.context.dropNothingUsable") }, tone: "error", durationMs: TOAST_ERROR_MS });
        return;
      }
      now.addFiles(droppedDocuments(payload));
    });
    return () => {
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, [zone]);
}
