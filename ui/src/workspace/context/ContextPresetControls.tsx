// The context panel's preset controls: the preset row (the picker and the menu that creates, renames,
// duplicates and deletes presets) and the dialogs that name and delete one. The row sits at the top of
// the form and the dialogs at the end of the panel, and the sidebar's header opens the create dialog
// too, so the state they share lives in `usePresetControls` and both parts are given it.
import { MoreHorizontal, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";

import { ConfirmDialog } from "../../controls/ConfirmDialog";
import { DropdownMenu, type MenuEntry } from "../../controls/Menus";
import type { ContextPresetSummary } from "../../shared/commands";
import { PresetSelect } from "./PresetSelect";
import { DEFAULT_PRESET_ID, failureText } from "./projectContext";
import { showSessionError } from "./sessionError";
import type { ContextPresetList } from "./useContextPresets";
import type { ContextEditorView } from "./useProjectContext";

export const PRESET_NOT_FOUND = "The saved context preset could not be found";
export const DUPLICATE_NOT_FOUND = "The duplicated context preset could not be found";
const PRESET_NAME_MAX = 80;

type NameDialog = { type: "create" } | { type: "rename"; preset: ContextPresetSummary };

export function usePresetControls(contextId: string | null, editor: ContextEditorView, presetList: ContextPresetList) {
  const { summary } = editor;
  const [nameDialog, setNameDialog] = useState<NameDialog | null>(null);
  const [presetName, setPresetName] = useState("");
  const [deleting, setDeleting] = useState<ContextPresetSummary | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);

  const presets = presetList.presets;
  const selectedId = summary?.presetId ?? DEFAULT_PRESET_ID;
  const selected = presets?.find((preset) => preset.id === selectedId) ?? null;
  const presetActionRunning = presetList.operation !== null;
  const presetsDisabled = editor.isBusy || editor.isSaving || presetActionRunning || presets === null || summary === null;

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

  const openRename = (preset: ContextPresetSummary) => {
    setPresetName(preset.name);
    setDialogError(null);
    setNameDialog({ type: "rename", preset });
  };

  const openDelete = (preset: ContextPresetSummary) => {
    setDialogError(null);
    setDeleting(preset);
  };

  return {
    editor,
    presets,
    selected,
    presetActionRunning,
    presetsDisabled,
    nameDialog,
    presetName,
    setPresetName,
    deleting,
    setDeleting,
    dialogError,
    closeDialogs,
    confirmName,
    duplicate,
    confirmDelete,
    openCreate,
    openRename,
    openDelete,
  };
}

export type PresetControls = ReturnType<typeof usePresetControls>;

export function ContextPresetField({ controls }: { controls: PresetControls }) {
  const { t } = useTranslation();
  const { editor, presets, selected, presetsDisabled, openCreate, openRename, openDelete, duplicate, setDeleting } = controls;

  const manageEntries: MenuEntry[] = selected
    ? [
        { id: "new", label: t("projects.context.customPresets.create"), icon: <Plus size={14} aria-hidden="true" />, onSelect: openCreate },
        { type: "separator", id: "separator-new" },
        ...(selected.isBuiltIn ? [] : [{ id: "rename", label: t("projects.context.customPresets.rename"), onSelect: () => openRename(selected) }]),
        { id: "duplicate", label: t("projects.context.customPresets.duplicate"), onSelect: () => void duplicate(selected) },
        ...(selected.isBuiltIn
          ? []
          : ([
              { type: "separator", id: "separator-delete" },
              { id: "delete", label: t("common.delete"), icon: <Trash2 size={14} aria-hidden="true" />, onSelect: () => setDeleting(selected) },
            ] satisfies MenuEntry[])),
      ]
    : [];

  return (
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
          onDelete={openDelete}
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
  );
}

export function ContextPresetDialogs({ controls }: { controls: PresetControls }) {
  const { t } = useTranslation();
  const { editor, nameDialog, presetName, setPresetName, deleting, dialogError, presetActionRunning, closeDialogs, confirmName, confirmDelete } = controls;
  return (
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
}
