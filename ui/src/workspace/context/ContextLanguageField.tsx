// The context panel's answer language: "auto" or one of the languages the capture controller can
// answer in; a stored language it cannot answer in falls back to "auto".
import { useEffect, useMemo } from "react";
import { useTranslation } from "react-i18next";

import { SelectMenu } from "../../controls/SelectMenu";
import { answerLanguageOptions } from "./languageOptions";
import type { ContextEditorView } from "./useProjectContext";

export interface ContextLanguageFieldProps {
  editor: ContextEditorView;
  /** The answer languages the capture controller supports; null: all. */
  supportedLanguages: readonly string[] | null;
  /** The system's locale, which names the "auto" option. */
  osLocale: string | null;
}

export function ContextLanguageField({ editor, supportedLanguages, osLocale }: ContextLanguageFieldProps) {
  const { t, i18n } = useTranslation();
  const { summary } = editor;

  const language = summary?.language ?? "auto";
  useEffect(() => {
    if (!summary || !supportedLanguages || language === "auto" || supportedLanguages.includes(language)) return;
    editor.setLanguage("auto").catch(() => {});
  }, [summary, supportedLanguages, language, editor.setLanguage]);

  const languageOptions = useMemo(() => answerLanguageOptions(i18n.language, osLocale, supportedLanguages, t), [i18n.language, osLocale, supportedLanguages, t]);

  return (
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
  );
}
