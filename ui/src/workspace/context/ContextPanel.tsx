// The context panel: the right-hand sidebar of the workspace where the user sets up the context of
// the displayed session: preset, mode, job description, documents, custom instructions, response
// length and answer language. It is the view over the context editor and the preset list.
import { BriefcaseBusiness, Code, FileText, ListChecks, Loader2, MoreHorizontal, PanelRight, Phone, Plus, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { DropdownMenu, type MenuEntry } from "../../controls/Menus";
import { modeToast } from "../../controls/modeToast";
import { SelectMenu } from "../../controls/SelectMenu";
import type { ContextPresetSummary } from "../../shared/commands";
import { CharacterCounter } from "./CharacterCounter";
import { DEFAULT_MAX_MATERIAL_MB, DEFAULT_MAX_MATERIALS, DOCUMENT_ACCEPT, MEGABYTE, formatDocumentSize, type DocumentFile } from "./documents";
import { JobDescriptionField } from "./JobDescriptionField";
import { PresetSelect } from "./PresetSelect";
import { useWorkspaceState } from "../workspaceState";
import { answerLanguageOptions } from "./languageOptions";
import { DEFAULT_PRESET_ID, TOAST_ERROR_MS, failureText, type ContextMode, type ResponseLength } from "./projectContext";
import { useContextPresets } from "./useContextPresets";
import { useNativeFileDrop } from "./useNativeFileDrop";
import { useProjectContext } from "./useProjectContext";
import "./context.css";

export const PRESET_NOT_FOUND = "The saved context preset could not be found";
export const DUPLICATE_NOT_FOUND = "The duplicated context preset could not be found";
export const MODE_CHANGE_FAILED = "Could not change the session mode";

const MODES: readonly { value: ContextMode; icon: ReactNode }[] = [
  { value: "interview", icon: <BriefcaseBusiness size={14} aria-hidden="true" /> },
  { value: "codingInterview", icon: <Code size={14} aria-hidden="true" /> },
  { value: "quizTest", icon: <ListChecks size={14} aria-hidden="true" /> },
  { value: "call", icon: <Phone size={14} aria-hidden="true" /> },
];
const LENGTHS: readonly ResponseLength[] = ["concise", "balanced", "detailed"];
const PRESET_NAME_MAX = 80;

export interface ContextPanelProps {
  /** The displayed session's context (project) id. */
  contextId: string | null;
  isOpen: boolean;
  onToggle: () => void;
  /** The panel's width in points, and the report of a new width from the handle. */
  width?: number;
  onWidthChange: (width: number) => void;
  /** Told when a drag of the handle ends, and when the handle is double-clicked. */
  onWidthCommit?: () => void;
  onWidthReset?: () => void;
  layout: "docked" | "overlay";
  /** The answer languages the capture controller supports; null: all. */
  supportedLanguages: readonly string[] | null;
  hint?: ReactNode;
  variant?: "sidebar" | "panel";
  /** The system's locale as the localization read it at start-up (names the "auto" option); the
   * workspace's state knows it by default. */
  osLocale?: string | null;
}

type NameDialog = { type: "create" } | { type: "rename"; preset: ContextPresetSummary };

function toDocumentFiles(files: FileList | null): DocumentFile[] {
  return [...(files ?? [])].map((file) => ({ name: file.name, size: file.size, read: () => file.arrayBuffer() }));
}

function showSessionError(message: string): void {
  modeToast.show("session", { content: { type: "message", message }, tone: "error", durationMs: TOAST_ERROR_MS });
}

export function ContextPanel(props: ContextPanelProps) {
  const { contextId, isOpen, onToggle, width, onWidthChange, onWidthCommit, onWidthReset, layout, supportedLanguages, hint, variant = "sidebar" } = props;
  const { t, i18n } = useTranslation();
  const systemLocale = useWorkspaceState((facts) => facts.locale);
  const osLocale = props.osLocale === undefined ? systemLocale : props.osLocale;
  const editor = useProjectContext(contextId);
  const presetList = useContextPresets();
  const { summary } = editor;
  const [nameDialog, setNameDialog] = useState<NameDialog | null>(null);
  const [presetName, setPresetName] = useState("");
  const [deleting, setDeleting] = useState<ContextPresetSummary | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [resizing, setResizing] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const dropZone = useRef<HTMLButtonElement>(null);

  // Failures of the editor and of the preset list are shown once each.
  useEffect(() => {
    if (!editor.error) return;
    showSessionError(editor.error);
    editor.clearError();
  }, [editor.error, editor.clearError]);
  useEffect(() => {
    if (!presetList.error) return;
    showSessionError(presetList.error);
    presetList.clearError();
  }, [presetList.error, presetList.clearError]);

  // A stored language the capture controller cannot answer in falls back to "auto".
  const language = summary?.language ?? "auto";
  useEffect(() => {
    if (!summary || !supportedLanguages || language === "auto" || supportedLanguages.includes(language)) return;
    editor.setLanguage("auto").catch(() => {});
  }, [summary, supportedLanguages, language, editor.setLanguage]);

  const languageOptions = useMemo(() => answerLanguageOptions(i18n.language, osLocale, supportedLanguages, t), [i18n.language, osLocale, supportedLanguages, t]);

  const presets = presetList.presets;
  const selectedId = summary?.presetId ?? DEFAULT_PRESET_ID;
  const selected = presets?.find((preset) => preset.id === selectedId) ?? null;
  const presetActionRunning = presetList.operation !== null;
  const presetsDisabled = editor.isBusy || editor.isSaving || presetActionRunning || presets === null || summary === null;
  const mode = summary?.mode ?? "interview";
  const interviewMode = mode === "interview" || mode === "codingInterview";
  const maxMaterials = summary?.maxMaterials ?? DEFAULT_MAX_MATERIALS;
  const materials = summary?.materials ?? [];
  const missing = new Set((summary?.missingMaterials ?? []).map((entry) => entry.id));
  const maxMaterialMb = summary ? Math.round((summary.maxMaterialBytes / MEGABYTE) * 10) / 10 : DEFAULT_MAX_MATERIAL_MB;

  const closeDialogs = () => {
    setNameDialog(null);
    setDeleting(null);
    setDialogError(null);
  };

  const confirmName = async () => {
    if (!nameDialog || !contextId) return;
    const name = presetName.trim();
    try {
      if (nameDialog.type === "create") {
        const list = await presetList.createEmptyPreset(name);
        const created = list.find((preset) => preset.name.toLowerCase() === name.toLowerCase());
        if (!created) throw new Error(PRESET_NOT_FOUND);
        await editor.applyPreset(created.id);
      } else {
        await presetList.renamePreset(nameDialog.preset.id, name);
      }
      closeDialogs();
    } catch (error) {
      setDialogError(failureText(error));
    }
  };

  const duplicate = async (preset: ContextPresetSummary) => {
    if (!contextId) return;
    try {
      await editor.saveActivePreset();
      const before = new Set((presets ?? []).map((entry) => entry.id));
      const list = await presetList.duplicatePreset(preset.id, preset.id === selectedId ? contextId : undefined);
      const copy = list.find((entry) => !before.has(entry.id));
      if (!copy) throw new Error(DUPLICATE_NOT_FOUND);
      await editor.applyPreset(copy.id);
    } catch (error) {
      // The editor and the preset list show their own failures.
      if (error instanceof Error && error.message === DUPLICATE_NOT_FOUND) showSessionError(DUPLICATE_NOT_FOUND);
    }
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    try {
      await presetList.deletePreset(deleting.id);
      if (deleting.id === summary?.presetId) await editor.detachPreset(deleting.id);
      closeDialogs();
    } catch (error) {
      setDialogError(failureText(error));
    }
  };

  const openCreate = () => {
    setPresetName("");
    setDialogError(null);
    setNameDialog({ type: "create" });
  };

  const manageEntries: MenuEntry[] = selected
    ? [
        { id: "new", label: t("projects.context.customPresets.create"), icon: <Plus size={14} aria-hidden="true" />, onSelect: openCreate },
        { type: "separator", id: "separator-new" },
        ...(selected.isBuiltIn
          ? []
          : [
              {
                id: "rename",
                label: t("projects.context.customPresets.rename"),
                onSelect: () => {
                  setPresetName(selected.name);
                  setDialogError(null);
                  setNameDialog({ type: "rename", preset: selected });
                },
              },
            ]),
        { id: "duplicate", label: t("projects.context.customPresets.duplicate"), onSelect: () => void duplicate(selected) },
        ...(selected.isBuiltIn
          ? []
          : ([
              { type: "separator", id: "separator-delete" },
              { id: "delete", label: t("common.delete"), icon: <Trash2 size={14} aria-hidden="true" />, onSelect: () => setDeleting(selected) },
            ] satisfies MenuEntry[])),
      ]
    : [];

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

  const status = editor.isApplyingPreset
    ? t("projects.context.customPresets.switching")
    : presetActionRunning
      ? t("projects.context.customPresets.working")
      : editor.isSaving
        ? t("projects.context.saving")
        : "";

  const [formatsLine, formatsLimits] = t("projects.context.dropFormats", { max: maxMaterials, size: maxMaterialMb }).split(" — ");

  const form = (
    <div className="project-context-form">
      <div className="project-context-field">
        <span className="project-context-label" id="project-context-preset-label">
          {t("projects.context.customPresets.select")}
        </span>
        <div className="project-context-preset-row">
          <PresetSelect
            presets={presets ?? []}
            selected={selected}
            disabled={presetsDisabled}
            onSelect={(presetId) => editor.applyPreset(presetId).catch(() => {})}
            onDelete={(preset) => {
              setDialogError(null);
              setDeleting(preset);
            }}
          />
          {selected ? (
            <DropdownMenu
              align="end"
              trigger={
                <button type="button" className="project-context-icon-button" aria-label={t("projects.context.customPresets.manage", { name: selected.name })} disabled={presetsDisabled}>
                  <MoreHorizontal size={14} aria-hidden="true" />
                </button>
              }
              entries={manageEntries}
            />
          ) : null}
        </div>
      </div>

      <div className="project-context-field">
        <h3 className="project-context-label">{t("projects.context.modes.title")}</h3>
        <div className="project-context-modes" role="group" aria-label={t("projects.context.modes.title")}>
          {MODES.map((entry) => (
            <button
              key={entry.value}
              type="button"
              className="project-context-mode"
              aria-pressed={mode === entry.value}
              disabled={editor.isBusy || editor.isChangingMode || summary === null}
              onClick={() => editor.setMode(entry.value).catch((error) => console.error(MODE_CHANGE_FAILED, error))}
            >
              {entry.icon}
              <span>{t(`projects.context.modes.${entry.value}`)}</span>
            </button>
          ))}
        </div>
      </div>

      {interviewMode ? (
        <JobDescriptionField
          key={`${contextId ?? ""}:${summary?.presetId ?? ""}`}
          job={editor.job}
          maxChars={summary?.maxJobDescriptionChars}
          disabled={summary === null}
          onChange={editor.setJob}
          onBlur={() => void editor.flushChanges().catch(() => {})}
        />
      ) : null}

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
            ref={dropZone}
            type="button"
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

      <div className="project-context-field">
        <div className="project-context-field-heading">
          <label className="project-context-label" htmlFor="project-context-instructions">
            {t("projects.context.instructionsTitle")}
          </label>
          <CharacterCounter text={editor.instructions} max={summary?.maxInstructionsChars} />
        </div>
        <textarea
          id="project-context-instructions"
          className="form-text-field project-context-textarea"
          value={editor.instructions}
          placeholder={t("projects.context.instructionsPlaceholder")}
          spellCheck={false}
          aria-invalid={summary && [...editor.instructions].length > summary.maxInstructionsChars ? true : undefined}
          disabled={summary === null}
          onChange={(event) => editor.setInstructions(event.target.value)}
          onBlur={() => void editor.flushChanges().catch(() => {})}
        />
      </div>

      <div className="project-context-field">
        <span className="project-context-label">{t("projects.context.responseLength.title")}</span>
        <SelectMenu
          ariaLabel={t("projects.context.responseLength.title")}
          disabled={summary === null}
          value={summary?.responseLength ?? "balanced"}
          options={LENGTHS.map((length) => ({ value: length, label: t(`projects.context.responseLength.${length}`) }))}
          onValueChange={(value) => editor.setResponseLength(value as ResponseLength).catch(() => {})}
        />
      </div>

      <div className="project-context-field">
        <span className="project-context-label">{t("projects.context.language.title")}</span>
        <SelectMenu
          ariaLabel={t("projects.context.language.label")}
          disabled={summary === null}
          value={language}
          options={languageOptions}
          onValueChange={(value) => editor.setLanguage(value).catch(() => {})}
        />
      </div>

      <p role="status" className="project-context-save-status">
        {status}
      </p>
    </div>
  );

  const dialogs = (
    <>
      {nameDialog ? (
        <ConfirmDialog
          analyticsId={nameDialog.type === "create" ? "preset_create" : "preset_rename"}
          title={nameDialog.type === "create" ? t("projects.context.customPresets.createEmptyTitle") : t("projects.context.customPresets.renameTitle")}
          description={
            <label className="project-context-name-field">
              <span>{t("projects.context.customPresets.nameLabel")}</span>
              <input
                className="form-text-field"
                value={presetName}
                maxLength={PRESET_NAME_MAX}
                placeholder={t("projects.context.customPresets.namePlaceholder")}
                autoFocus
                onChange={(event) => setPresetName(event.target.value)}
              />
            </label>
          }
          confirmLabel={nameDialog.type === "create" ? t("common.create") : t("common.rename")}
          cancelLabel={t("common.cancel")}
          confirmDisabled={presetName.trim() === ""}
          isBusy={presetActionRunning || editor.isApplyingPreset}
          error={dialogError}
          onConfirm={() => void confirmName()}
          onCancel={closeDialogs}
        />
      ) : null}
      {deleting ? (
        <ConfirmDialog
          analyticsId="preset_delete"
          title={t("projects.context.customPresets.deleteTitle", { name: deleting.name })}
          description={t("projects.context.customPresets.deleteDescription")}
          confirmLabel={t("projects.context.customPresets.deleteConfirm")}
          cancelLabel={t("common.cancel")}
          isBusy={presetActionRunning}
          error={dialogError}
          onConfirm={() => void confirmDelete()}
          onCancel={closeDialogs}
        />
      ) : null}
    </>
  );

  if (variant === "panel") {
    return (
      <section className="workspace-context-panel" aria-label={t("projects.context.title")}>
        {hint}
        {form}
        {dialogs}
      </section>
    );
  }

  const classes = ["workspace-context-sidebar", isOpen ? "is-open" : "", layout === "overlay" ? "is-overlay" : "", resizing ? "is-width-resizing" : ""];
  const style = width === undefined ? undefined : ({ "--workspace-context-width": `${width}px` } as CSSProperties);
  return (
    <aside className={classes.filter(Boolean).join(" ")} aria-label={t("projects.context.title")} style={style} inert={!isOpen}>
      <header className="workspace-context-header" data-drag-region>
        <button type="button" className="project-context-icon-button" aria-label={t("projects.context.title")} aria-expanded={isOpen} onClick={onToggle}>
          <PanelRight size={14} aria-hidden="true" />
        </button>
        <h2>{t("projects.context.title")}</h2>
        <button
          type="button"
          className="project-context-icon-button"
          aria-label={t("projects.context.customPresets.createEmptyTitle")}
          disabled={presetActionRunning || presets === null || summary === null}
          onClick={openCreate}
        >
          <Plus size={14} aria-hidden="true" />
        </button>
      </header>
      <div className="workspace-context-body">
        {hint}
        {form}
      </div>
      <div className="workspace-context-width-handle" role="separator" aria-orientation="vertical" onPointerDown={startResize} onDoubleClick={onWidthReset} />
      {dialogs}
    </aside>
  );
}


