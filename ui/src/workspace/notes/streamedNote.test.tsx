import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { formatNoteDocument, taskQuestionText, type Task } from "../answers/noteFormat";
import { NoteView, type NoteViewProps } from "./NoteView";
import { TASKS_SHOWN } from "./taskBound";

const tasks = (count: number): Task[] => Array.from({ length: count }, (_, n) => ({ title: "", question: `What is item ${n}?`, answer: `Item ${n} has the value ${n * 3}.` }));

function note(text: string, kind: string, questions: string[] | null): NoteViewProps["note"] {
  return { id: "n", text, readOnly: true, captureSessionStarts: [0], captureSessionKinds: [kind as "select"], captureSessionQuestions: [questions] };
}

/** Characters of text cut into lines while `run` runs: the measure of the work that reads text a
 * line at a time. */
function linesWork(run: () => void): number {
  const split = String.prototype.split;
  let characters = 0;
  const spy = vi.spyOn(String.prototype, "split").mockImplementation(function (this: string, ...args: Parameters<typeof split>) {
    if ((args[0] as unknown) === "\n") characters += this.length;
    return split.apply(this, args);
  } as typeof split);
  try {
    run();
  } finally {
    spy.mockRestore();
  }
  return characters;
}

afterEach(() => vi.restoreAllMocks());

const PIECE = 2048;

describe("a note section streaming in", () => {
  const list = tasks(2000);
  const document = formatNoteDocument(list);
  const normal = Array.from({ length: 2000 }, (_, n) => `Line ${n} of the answer, with *some* words in it.${n % 7 === 6 ? "\n" : ""}`).join("\n");
  const options = `**Which of these?**\n\n${Array.from({ length: 6000 }, (_, n) => `${String.fromCharCode(65 + (n % 26))}. option ${n}`).join("\n")}`;
  const notShown = [`Tasks not shown: ${list.length - TASKS_SHOWN}`];
  it.each([
    ["a document of tasks with its known questions", "select", document, list.map(taskQuestionText), notShown],
    ["a document of tasks without its questions", "select", document, null, notShown],
    ["the answers of a Listen section", "listen", document, list.map(taskQuestionText), notShown],
    ["a long answer without tasks", "select", normal, null, []],
    ["a question with a long list of options", "select", options, null, []],
  ])("reads only what each piece adds: %s", (_what, kind, text, questions, lines) => {
    expect(text.length).toBeGreaterThan(40 * PIECE);
    const props = { language: "en", onTextChange: () => {}, onCopy: async () => {} };
    const { rerender } = render(<NoteView {...props} note={note(text.slice(0, PIECE), kind, questions)} />);
    const work: number[] = [];
    for (let end = 2 * PIECE; end < text.length; end += PIECE) {
      work.push(linesWork(() => rerender(<NoteView {...props} note={note(text.slice(0, end), kind, questions)} />)));
    }
    // The text before the piece is not read again; what is read beyond it is the part still open
    // (a line, a paragraph, the last task), however long the text already is.
    expect(Math.max(...work)).toBeLessThan(8 * PIECE);
    rerender(<NoteView {...props} note={note(text, kind, questions)} />);
    expect([...globalThis.document.querySelectorAll(".workspace-note-more-tasks span")].map((line) => line.textContent)).toEqual(lines);
  });
});
