// The list of saved context presets and the operations on it; each operation replaces the list
// with the one its command replies.
import { useCallback, useEffect, useState } from "react";

import type { ContextPresetSummary } from "../../shared/commands";
import { invokeCommand } from "../../shared/ipc";
import { failureText } from "./projectContext";

export type PresetOperationType = "create" | "rename" | "duplicate" | "delete";

export interface PresetOperation {
  presetId: string | null;
  type: PresetOperationType;
}

export function useContextPresets() {
  const [presets, setPresets] = useState<ContextPresetSummary[] | null>(null);
  const [operation, setOperation] = useState<PresetOperation | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    invokeCommand("context_presets_list").then(
      (list) => current && setPresets(list),
      (failure) => current && setError(failureText(failure)),
    );
    return () => {
      current = false;
    };
  }, []);

  const run = useCallback(async (next: PresetOperation, call: () => Promise<ContextPresetSummary[]>) => {
    setOperation(next);
    setError(null);
    try {
      const list = await call();
      setPresets(list);
      return list;
    } catch (failure) {
      setError(failureText(failure));
      throw failure;
    } finally {
      setOperation(null);
    }
  }, []);

  const createEmptyPreset = useCallback(
    (name: string) => run({ presetId: null, type: "create" }, () => invokeCommand("context_preset_create_empty", { name })),
    [run],
  );
  const renamePreset = useCallback(
    (presetId: string, name: string) => run({ presetId, type: "rename" }, () => invokeCommand("context_preset_rename", { name, presetId })),
    [run],
  );
  const duplicatePreset = useCallback(
    (presetId: string, sourceContextId?: string) =>
      run({ presetId, type: "duplicate" }, () =>
        invokeCommand("context_preset_duplicate", sourceContextId === undefined ? { presetId } : { presetId, sourceContextId }),
      ),
    [run],
  );
  const deletePreset = useCallback((presetId: string) => run({ presetId, type: "delete" }, () => invokeCommand("context_preset_delete", { presetId })), [run]);

  return { presets, operation, error, clearError: () => setError(null), createEmptyPreset, renamePreset, duplicatePreset, deletePreset };
}

/** The preset list and its operations as a section of the context panel sees them. */
export type ContextPresetList = ReturnType<typeof useContextPresets>;
