import { describe, expect, it } from "vitest";

import { splitAnswerBlocks } from "../answers/noteFormat";
import { sectionItems, SectionText } from "./noteFormat";
import { formatNoteDocument } from "../answers/noteFormat";
import { SectionTasks, TaskScan } from "./taskScan";

// Lines that change what the lines around them are: bold questions, fences (indented past three
// spaces too, which open only with a closer after them), option lists and blank lines.
const VOCABULARY = [
  "**Q1**",
  "**Q2**",
  "**Second line of a question**",
  "Some answer text.",
  "",
  "```",
  "```js",
  "    ```",
  "     ~~~~",
  "~~~",
  "````",
  "A. first",
  "B. second",
  "- A. first",
  "**Q1** inline",
];

function randomText(seed: number, lines: number): string {
  let state = seed;
  const next = () => (state = (state * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
  return Array.from({ length: lines }, () => VOCABULARY[Math.floor(next() * VOCABULARY.length)]).join("\n");
}

describe("a section read as it grows", () => {
  it("gives the tasks and the text of the whole-text reading for every piece of random sections", () => {
    for (let seed = 1; seed <= 60; seed++) {
      const text = randomText(seed, 40);
      const questions = seed % 3 === 0 ? null : ["Q1", "Q2", "Q1"];
      const tasks = new SectionTasks();
      const reader = new SectionText();
      const shown = seed % 4;
      for (let end = 0; end <= text.length; end += 1 + (seed % 7)) {
        const part = text.slice(0, end);
        const whole = splitAnswerBlocks(part, questions?.slice(0, shown + 1));
        const found = tasks.tasks(part, questions, shown);
        expect(found.tasks, `${seed} at ${end}`).toEqual(whole.slice(0, shown));
        const all = questions ? null : splitAnswerBlocks(part).length;
        if (all !== null) expect(found.hidden).toBe(Math.max(0, all - shown));
        expect(reader.read(part.trim()), `${seed} at ${end}`).toBe(sectionItems({ id: "n", text: part, captureSessionStarts: [0] })[0]?.text ?? "");
      }
    }
  });
});

describe("the tasks of a section read as it grows", () => {
  const document = formatNoteDocument(Array.from({ length: 300 }, (_, n) => ({ title: "", question: `Question ${n}?`, answer: `Answer ${n}.` })));
  it.each([
    ["a document of tasks", document],
    ["after an indented fence opener no closer follows", `    \`\`\`\n${document}`],
    ["after an indented fence opener whose closer comes last", `    \`\`\`\n${document}\n\`\`\`\n`],
  ])("reads each line once, and again only from an opener a closer arrives for: %s", (_what, text) => {
    const scan = new TaskScan();
    let end = 0;
    let read = 0;
    while (end < text.length) {
      const from = end;
      end = Math.min(text.length, end + 500);
      scan.update(text.slice(0, end));
      const lines = text.slice(from, end).split("\n").length;
      const again = text.slice(from, end).includes("\n```") ? text.split("\n").length : 0;
      expect(scan.linesRead - read).toBeLessThanOrEqual(lines + 1 + again);
      read = scan.linesRead;
    }
    expect(scan.runCount).toBe(splitAnswerBlocks(text).length);
  });
});
