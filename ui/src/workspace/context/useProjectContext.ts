// The context editor of the displayed session, for a component: one editor from mount to unmount,
// following the project id it is given.
import { useEffect, useState, useSyncExternalStore } from "react";

import { ContextEditor } from "./projectContext";

export function useProjectContext(projectId: string | null) {
  const [editor] = useState(() => new ContextEditor());
  useEffect(() => {
    editor.setProject(projectId);
  }, [editor, projectId]);
  useEffect(() => () => editor.dispose(), [editor]);
  const state = useSyncExternalStore(editor.subscribe, editor.getSnapshot);
  return {
    ...state,
    setInstructions: editor.setInstructions,
    setJob: editor.setJob,
    setMode: editor.setMode,
    setResponseLength: editor.setResponseLength,
    setLanguage: editor.setLanguage,
    addFiles: editor.addFiles,
    removeMaterial: editor.removeMaterial,
    applyPreset: editor.applyPreset,
    detachPreset: editor.detachPreset,
    saveActivePreset: editor.saveActivePreset,
    flushChanges: editor.flushChanges,
    clearError: editor.clearError,
    isBusy: state.uploadingName !== null || state.removingId !== null || state.isApplyingPreset,
  };
}

/** What a section of the context panel reads and calls on the displayed session's context. */
export type ContextEditorView = ReturnType<typeof useProjectContext>;
