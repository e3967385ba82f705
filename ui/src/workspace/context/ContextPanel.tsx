// The context panel: the right-hand sidebar of the workspace where the user sets up the context of
// the displayed session: preset, mode, job description, documents, custom instructions, response
// length and answer language. It is the view over the context editor and the preset list; each
// section is its own component, and this one composes them.
import { useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { ContextDocumentsField } from "./ContextDocumentsField";
import { ContextInstructionsField } from "./ContextInstructionsField";
import { ContextLanguageField } from "./ContextLanguageField";
import { ContextModeField } from "./ContextModeField";
import { ContextPresetDialogs, ContextPresetField, usePresetControls } from "./ContextPresetControls";
import { ContextResponseLengthField } from "./ContextResponseLengthField";
import { ContextSidebar, type ContextSidebarFrame } from "./ContextSidebar";
import { JobDescriptionField } from "./JobDescriptionField";
import { useWorkspaceState } from "../workspaceState";
import { showSessionError } from "./sessionError";
import { useContextPresets } from "./useContextPresets";
import { useProjectContext } from "./useProjectContext";
import "./context.css";

export { MODE_CHANGE_FAILED } from "./ContextModeField";
export { DUPLICATE_NOT_FOUND, PRESET_NOT_FOUND } from "./ContextPresetControls";

export interface ContextPanelProps extends ContextSidebarFrame {
  /** The displayed session's context (project) id. */
  contextId: string | null;
  /** The answer languages the capture controller supports; null: all. */
  supportedLanguages: readonly string[] | null;
  hint?: ReactNode;
  variant?: "sidebar" | "panel";
  /** The system's locale as the localization read it at start-up (names the "auto" option); the
   * workspace's state knows it by default. */
  osLocale?: string | null;
}

export function ContextPanel(props: ContextPanelProps) {
  const { contextId, isOpen, onToggle, width, onWidthChange, onWidthCommit, onWidthReset, layout, supportedLanguages, hint, variant = "sidebar" } = props;
  const { t } = useTranslation();
  const systemLocale = useWorkspaceState((facts) => facts.locale);
  const osLocale = props.osLocale === undefined ? systemLocale : props.osLocale;
  const editor = useProjectContext(contextId);
  const presetList = useContextPresets();
  const presetControls = usePresetControls(contextId, editor, presetList);
  const { summary } = editor;
  const { presets, presetActionRunning } = presetControls;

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

  const mode = summary?.mode ?? "interview";
  const interviewMode = mode === "interview" || mode === "codingInterview";

  const status = editor.isApplyingPreset
    ? t("projects.context.customPresets.switching")
    : presetActionRunning
      ? t("projects.context.customPresets.working")
      : editor.isSaving
        ? t("projects.context.saving")
        : "";

  const form = (
    <div className="project-context-form">
      <ContextPresetField controls={presetControls} />
      <ContextModeField editor={editor} mode={mode} />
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
      <ContextDocumentsField editor={editor} interviewMode={interviewMode} />
      <ContextInstructionsField editor={editor} />
      <ContextResponseLengthField editor={editor} />
      <ContextLanguageField editor={editor} supportedLanguages={supportedLanguages} osLocale={osLocale} />
      <p role="status" className="project-context-save-status">
        {status}
      </p>
    </div>
  );

  const dialogs = <ContextPresetDialogs controls={presetControls} />;

  if (variant === "panel") {
    return (
      <section className="workspace-context-panel" aria-label={t("projects.context.title")}>
        {hint}
        {form}
        {dialogs}
      </section>
    );
  }

  return (
    <ContextSidebar
      isOpen={isOpen}
      onToggle={onToggle}
      width={width}
      onWidthChange={onWidthChange}
      onWidthCommit={onWidthCommit}
      onWidthReset={onWidthReset}
      layout={layout}
      createDisabled={presetActionRunning || presets === null || summary === null}
      onCreate={presetControls.openCreate}
      dialogs={dialogs}
    >
      {hint}
      {form}
    </ContextSidebar>
  );
}
