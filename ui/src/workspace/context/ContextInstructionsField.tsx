// The context panel's custom instructions: a text area with its character counter, saved on blur.
import { useTranslation } from "react-i18next";

import { CharacterCounter } from "./CharacterCounter";
import type { ContextEditorView } from "./useProjectContext";

export function ContextInstructionsField({ editor }: { editor: ContextEditorView }) {
  const { t } = useTranslation();
  const { summary } = editor;
  return (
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
  );
}
