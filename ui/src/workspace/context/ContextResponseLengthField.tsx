// The context panel's response length: concise, balanced or detailed.
import { useTranslation } from "react-i18next";

import { SelectMenu } from "../../controls/SelectMenu";
import type { ResponseLength } from "./projectContext";
import type { ContextEditorView } from "./useProjectContext";

const LENGTHS: readonly ResponseLength[] = ["concise", "balanced", "detailed"];

export function ContextResponseLengthField({ editor }: { editor: ContextEditorView }) {
  const { t } = useTranslation();
  const { summary } = editor;
  return (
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
  );
}
