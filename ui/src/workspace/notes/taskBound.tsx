// A bound on the tasks one answer shows. An answer may hold tens of thousands of tasks, and each
// renders into many elements, so the note view shows the first ones and a line saying how many
// are not shown, with a button that shows the next step of them. The saved answer keeps every
// task; only what is drawn is bounded.
import { useState } from "react";
import { useTranslation } from "react-i18next";

import { SectionTasks } from "./taskScan";

/** How many tasks of an answer show at first. */
export const TASKS_SHOWN = 100;
/** How many more each press of the button shows. */
export const TASKS_STEP = 100;

/** How many tasks show, and the operation that shows the next step of them. The count starts
 * again when `answerKey` changes (another answer in the same place). */
export function useShownTasks(answerKey: string): [number, () => void] {
  const [state, setState] = useState({ answerKey, shown: TASKS_SHOWN });
  const shown = state.answerKey === answerKey ? state.shown : TASKS_SHOWN;
  if (state.answerKey !== answerKey) setState({ answerKey, shown });
  return [shown, () => setState({ answerKey, shown: shown + TASKS_STEP })];
}

/** The part of a note document holding its first `shown` tasks, and how many tasks follow it. Tasks
 * start at the answer's known questions, or, without them, at its bold question lines. */
export function shownTaskText(text: string, questions: string[] | null | undefined, shown: number): { text: string; hidden: number } {
  return new SectionTasks().shownText(text, questions, shown);
}

/** The line under the shown tasks: how many are not shown, and a button that shows more. */
export function MoreTasks({ hidden, onShowMore }: { hidden: number; onShowMore: () => void }) {
  const { t } = useTranslation();
  if (hidden <= 0) return null;
  return (
    <p className="workspace-note-more-tasks">
      <span>{t("notes.tasksNotShown", { count: hidden })}</span>
      <button type="button" className="workspace-note-more-tasks-button" onClick={onShowMore}>
        {t("notes.showMoreTasks", { count: Math.min(hidden, TASKS_STEP) })}
      </button>
    </p>
  );
}
