import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { formatNoteDocument, taskQuestionText, type Task } from "../answers/noteFormat";
import { NoteView, type NoteViewProps } from "./NoteView";
import { shownTaskText, TASKS_SHOWN, TASKS_STEP } from "./taskBound";

const tasks = (count: number): Task[] => Array.from({ length: count }, (_, n) => ({ title: "", question: `Question ${n}?`, answer: `Answer ${n}.` }));

function view(note: Partial<NoteViewProps["note"]>, props: Partial<NoteViewProps> = {}) {
  const onCopy = vi.fn(async () => {});
  render(<NoteView language="en" note={{ id: "n", text: "", ...note }} onTextChange={() => {}} onCopy={onCopy} {...props} />);
  return onCopy;
}

const shownAnswers = () => [...document.querySelectorAll(".markdown-answer p")].map((p) => p.textContent).filter((text) => text?.startsWith("Answer"));

describe("the tasks an answer shows", () => {
  it("shows the first tasks of a long answer, says how many are not shown, shows more in steps, and copies them all", () => {
    const count = TASKS_SHOWN + TASKS_STEP + 50;
    const list = tasks(count);
    const text = formatNoteDocument(list);
    const onCopy = view({ text, readOnly: true, captureSessionStarts: [0], captureSessionKinds: ["screen"], captureSessionQuestions: [list.map(taskQuestionText)] });
    expect(shownAnswers()).toEqual(list.slice(0, TASKS_SHOWN).map((task) => task.answer));
    expect(screen.getByText(`Tasks not shown: ${count - TASKS_SHOWN}`)).toBeTruthy();

    const more = screen.getByRole("button", { name: `Show ${TASKS_STEP} more` });
    expect(more.tagName).toBe("BUTTON");
    fireEvent.click(more);
    expect(shownAnswers()).toHaveLength(TASKS_SHOWN + TASKS_STEP);
    fireEvent.click(screen.getByRole("button", { name: "Show 50 more" }));
    expect(shownAnswers()).toEqual(list.map((task) => task.answer));
    expect(document.querySelector(".workspace-note-more-tasks")).toBeNull();

    // Whatever shows, the answer's text is kept whole.
    fireEvent.click(screen.getByRole("button", { name: "Copy text" }));
    expect(onCopy).toHaveBeenCalledWith(text, "n:capture-0");
  });

  it("bounds the streamed tasks of a pending capture and the answers of a Listen section", () => {
    const previewTasks = tasks(TASKS_SHOWN + 7);
    const listen = tasks(TASKS_SHOWN + 3);
    const text = listen.map((task) => `**${task.question}**\n\n${task.answer}`).join("\n\n");
    view(
      { text, readOnly: true, captureSessionStarts: [0], captureSessionKinds: ["listen"], captureSessionQuestions: [listen.map((task) => task.question)] },
      { pendingCapture: { kind: "screen", previewText: "", previewTasks } },
    );
    expect(document.querySelectorAll("[data-listen-answer]")).toHaveLength(TASKS_SHOWN);
    expect(document.querySelectorAll(".workspace-note-pending-capture .markdown-answer")).toHaveLength(TASKS_SHOWN);
    expect([...document.querySelectorAll(".workspace-note-more-tasks > span")].map((line) => line.textContent)).toEqual(["Tasks not shown: 3", "Tasks not shown: 7"]);
  });

  it.each([
    ["by the known questions", (list: Task[]) => list.map(taskQuestionText)],
    ["by the bold question lines when the questions are not known", () => null],
  ])("cuts a note document before its first task not shown, %s", (_how, questions) => {
    const list = tasks(5);
    const text = formatNoteDocument(list);
    const cut = shownTaskText(text, questions(list), 3);
    expect(cut).toEqual({ text: formatNoteDocument(list.slice(0, 3)), hidden: 2 });
    expect(shownTaskText(text, questions(list), 5)).toEqual({ text, hidden: 0 });
  });
});
