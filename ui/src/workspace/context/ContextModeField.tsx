// The context panel's answer mode: one pressed button among interview, coding interview, quiz and call.
import { BriefcaseBusiness, Code, ListChecks, Phone } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { ContextMode } from "./projectContext";
import type { ContextEditorView } from "./useProjectContext";

export const MODE_CHANGE_FAILED = "Could not change the session mode";

const MODES: readonly { value: ContextMode; icon: ReactNode }[] = [
  { value: "interview", icon: <BriefcaseBusiness size={14} aria-hidden="true" /> },
  { value: "codingInterview", icon: <Code size={14} aria-hidden="true" /> },
  { value: "quizTest", icon: <ListChecks size={14} aria-hidden="true" /> },
  { value: "call", icon: <Phone size={14} aria-hidden="true" /> },
];

export function ContextModeField({ editor, mode }: { editor: ContextEditorView; mode: string }) {
  const { t } = useTranslation();
  const { summary } = editor;
  return (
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
  );
}
