// The context panel's documents: the list of the session's documents, the drop zone that adds more
// (dropped or picked through the hidden file input) and the hint when a document's file is missing.
import { FileText, Loader2, X } from "lucide-react";
import { useRef, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";

import { DEFAULT_MAX_MATERIAL_MB, DEFAULT_MAX_MATERIALS, DOCUMENT_ACCEPT, MEGABYTE, formatDocumentSize, type DocumentFile } from "./documents";
import { useNativeFileDrop } from "./useNativeFileDrop";
import type { ContextEditorView } from "./useProjectContext";

function toDocumentFiles(files: FileList | null): DocumentFile[] {
  return [...(files ?? [])].map((file) => ({ name: file.name, size: file.size, read: () => file.arrayBuffer() }));
}

export function ContextDocumentsField({ editor, interviewMode }: { editor: ContextEditorView; interviewMode: boolean }) {
  const { t, i18n } = useTranslation();
  const { summary } = editor;
  const [dragOver, setDragOver] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const dropZone = useRef<HTMLButtonElement>(null);

  const maxMaterials = summary?.maxMaterials ?? DEFAULT_MAX_MATERIALS;
  const materials = summary?.materials ?? [];
  const missing = new Set((summary?.missingMaterials ?? []).map((entry) => entry.id));
  const maxMaterialMb = summary ? Math.round((summary.maxMaterialBytes / MEGABYTE) * 10) / 10 : DEFAULT_MAX_MATERIAL_MB;

  const addFiles = (files: DocumentFile[]) => {
    if (files.length > 0) editor.addFiles(files).catch(() => {});
  };
  const dropDisabled = editor.isBusy || summary === null;
  const drop = (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    if (!dropDisabled) addFiles(toDocumentFiles(event.dataTransfer.files));
  };
  // Files dropped by another program reach the program rather than the page.
  useNativeFileDrop(dropZone, !dropDisabled, addFiles);

  const [formatsLine, formatsLimits] = t("projects.context.dropFormats", { max: maxMaterials, size: maxMaterialMb }).split(" — ");

  return (
    <div className="project-context-field">
      <div className="project-context-field-heading">
        <h3 className="project-context-label">{interviewMode ? t("projects.context.interviewDocumentsTitle") : t("projects.context.documentsTitle")}</h3>
        <span className="project-context-counter">{`${materials.length} / ${maxMaterials}`}</span>
      </div>
      <ul className="project-context-files">
        {materials.map((material) => {
          const isMissing = missing.has(material.id);
          return (
            <li key={material.id} className={isMissing ? "project-context-file is-missing" : "project-context-file"}>
              <FileText size={14} aria-hidden="true" />
              <span className="project-context-file-name">{material.fileName}</span>
              <span className="project-context-file-size">{isMissing ? t("projects.context.missingDocument") : formatDocumentSize(material.sizeBytes, i18n.language)}</span>
              <button
                type="button"
                className="project-context-icon-button"
                aria-label={t("projects.context.removeDocument", { name: material.fileName })}
                disabled={editor.isBusy}
                onClick={() => editor.removeMaterial(material.id).catch(() => {})}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </li>
          );
        })}
      </ul>
      {materials.length < maxMaterials ? (
        <button
          type="button"
          ref={dropZone}
          className={["project-context-dropzone", dragOver ? "is-drag-over" : "", editor.uploadingName ? "is-uploading" : ""].filter(Boolean).join(" ")}
          aria-busy={editor.uploadingName ? true : undefined}
          disabled={dropDisabled}
          onClick={() => fileInput.current?.click()}
          onDragOver={(event) => {
            event.preventDefault();
            if (!dropDisabled) setDragOver(true);
          }}
          onDragLeave={() => setDragOver(false)}
          onDrop={drop}
        >
          {editor.uploadingName ? (
            <span className="project-context-uploading">
              <Loader2 size={14} className="spinner" aria-hidden="true" />
              {editor.uploadingName}
            </span>
          ) : (
            <span>{t("projects.context.dropHint")}</span>
          )}
          <span className="project-context-drop-formats">
            {formatsLine}
            {formatsLimits !== undefined ? (
              <>
                <br />
                {formatsLimits}
              </>
            ) : null}
          </span>
        </button>
      ) : null}
      <input
        ref={fileInput}
        type="file"
        multiple
        hidden
        accept={DOCUMENT_ACCEPT}
        data-testid="project-context-file-input"
        onChange={(event) => {
          addFiles(toDocumentFiles(event.target.files));
          event.target.value = "";
        }}
      />
      {missing.size > 0 ? (
        <p role="status" className="project-context-missing-hint">
          {t("projects.context.missingDocumentHint")}
        </p>
      ) : null}
    </div>
  );
}
