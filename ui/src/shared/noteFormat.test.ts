import { describe, expect, it } from "vitest";

import {
  cleanUpCode,
  formatNoteDocument,
  formatQuestionMarkdown,
  questionWithoutOptions,
  recognizeLetteredQuestion,
  selectedChoices,
  splitAnswerBlocks,
} from "./noteFormat";

describe("questions with lettered choices", () => {
  it.each([
    ["Which is prime? A. 4 B. 6 C. 7", { stem: "Which is prime?", choices: ["A. 4", "B. 6", "C. 7"] }],
    ["Pick one:\n- A) red\n- B) blue", { stem: "Pick one:", choices: ["A. red", "B. blue"] }],
    ["Zero\u200Bwidth A: one\u2060B: two", { stem: "Zero width", choices: ["A. one", "B. two"] }],
    ["Which? A. 4 B. C. 7", null],
    ["Which? A. 4 C. 7", null],
    ["A. 4 B. 6", null],
    ["Only one A. choice", null],
  ])("%j", (text, expected) => {
    expect(recognizeLetteredQuestion(text)).toEqual(expected);
  });
});

describe("code clean-up", () => {
  it.each([
    ["a lone language line before code", "python\nprint('hi')\n\nDone.", "```python\nprint('hi')\n```\n\nDone."],
    ["bold language name, code kept across a blank line", "**js**\nconst a = 1;\n\nconsole.log(a);", "```js\nconst a = 1;\n\nconsole.log(a);\n```"],
    ["a one-line fenced block", "```python print(1)```", "```python\nprint(1)\n```"],
    ["an unclosed fence", "Look:\n```js\nlet x = 1;", "Look:\n```js\nlet x = 1;\n```"],
    ["CRLF line ends", "a\r\nb\rc", "a\nb\nc"],
    ["backticks in code lengthen the fence", "sh\necho ```x```", "````sh\necho ```x```\n````"],
    ["a language word followed by prose stays", "python\nis a language.", "python\nis a language."],
    ["fenced text is copied as it is", "```\npython\nprint(1)\n```", "```\npython\nprint(1)\n```"],
    ["an indented opener without a closer is text", "     ```js\npython\nx = 1", "     ```js\n```python\nx = 1\n```"],
  ])("%s", (_, text, expected) => {
    expect(cleanUpCode(text)).toBe(expected);
  });
});

describe("deeply indented fence openers", () => {
  // The lines after the opener turn into a block of code when the opener is text, and are copied
  // as they are when it opens a fence.
  it.each([
    ["a closer after it", "     ```js\npython\nx = 1\n  ```", "     ```js\npython\nx = 1\n  ```"],
    ["a wider closer", "     ```js\npython\nx = 1\n`````", "     ```js\npython\nx = 1\n`````"],
    ["a narrower closer", "     ````js\npython\nx = 1\n```", "     ````js\n```python\nx = 1\n```\n```\n```"],
    ["a closer of the other character", "     ~~~js\npython\nx = 1\n```", "     ~~~js\n```python\nx = 1\n```\n```\n```"],
    ["a closer only before it", "```\n```\n     ```js\npython\nx = 1", "```\n```\n     ```js\n```python\nx = 1\n```"],
    ["a closer with words after it", "     ```js\npython\nx = 1\n``` no", "     ```js\n```python\nx = 1\n```\n``` no\n```"],
  ])("with %s", (_, text, expected) => {
    expect(cleanUpCode(text)).toBe(expected);
  });

  it("are looked at once however many there are", () => {
    const openers = Array.from({ length: 30_000 }, (_, n) => `    \`\`\`x${n}`);
    const text = openers.join("\n");
    expect(cleanUpCode(text)).toBe(text);
    expect(splitAnswerBlocks(`**Q**\n${text}`)).toHaveLength(1);
    const tildes = `${openers.map((line) => line.replace(/`/g, "~")).join("\n")}\n~~~`;
    expect(cleanUpCode(tildes)).toBe(tildes);
  });
});

describe("questions as markdown", () => {
  it.each([
    ["What is 2*3?", "**What is 2\u22173?**"],
    ["Explain `a*b` and a*b", "**Explain `a*b` and a\u2217b**"],
    ["- first line is bold\n- item stays\nplain", "**- first line is bold**\n- item stays\n**plain**"],
    ["Pick: A. x B. y", "**Pick:**\n\n- A. x\n- B. y"],
    ["Fix this\n```js\nlet a = 1\n```", "**Fix this**\n```js\nlet a = 1\n```"],
  ])("%j", (question, expected) => {
    expect(formatQuestionMarkdown(question)).toBe(expected);
  });
});

const quiz = {
  options: [
    { id: "A", text: "red" },
    { id: "B", text: "blue  sky" },
  ],
  selectedOptionIds: ["B"],
};

describe("quizzes", () => {
  it.each([
    ["Colour?\n\nA. red\n- B) blue sky", "Colour?"],
    ["Colour? A. red B. blue sky", "Colour?"],
    ["Colour?\nA. red", "Colour?\nA. red"],
  ])("question %j without its options", (question, expected) => {
    expect(questionWithoutOptions(question, quiz)).toBe(expected);
  });

  it.each([
    [quiz, ["A. red", "B. blue sky"], [1]],
    [quiz, ["A. red", "B. green"], []],
    [{ ...quiz, selectedOptionIds: ["C"] }, ["A. red", "B. blue sky"], []],
    [{ ...quiz, selectedOptionIds: ["B", "B"] }, ["A. red", "B. blue sky"], []],
  ])("selected choices %#", (q, choices, expected) => {
    expect(selectedChoices(q, choices)).toEqual(expected);
  });
});

describe("note documents", () => {
  it("writes bold questions, option items and cleaned answers, and splits back into the same blocks", () => {
    const note = formatNoteDocument([
      { question: "Colour?\nA. red\nB. blue sky", title: "", answer: "B", quiz },
      { question: "", title: "", answer: "python\nprint(2*3)" },
    ]);
    expect(note).toBe("**Colour?**\n\n- A. red\n- B. blue sky\n\nB\n\n**Task 2**\n\n```python\nprint(2*3)\n```");
    expect(splitAnswerBlocks(note).map((block) => [block.question, block.answer])).toEqual([
      ["**Colour?**", "- A. red\n- B. blue sky\n\nB"],
      ["**Task 2**", "```python\nprint(2*3)\n```"],
    ]);
    expect(splitAnswerBlocks(note, ["Task 2"]).map((block) => block.start)).toEqual([note.indexOf("**Task 2**")]);
  });

  it("finds known questions outside code only", () => {
    const text = "```\n**Why?**\n```\n**Why?**\nBecause.";
    const blocks = splitAnswerBlocks(text, ["Why?"]);
    expect(blocks).toEqual([{ start: text.lastIndexOf("**Why?**"), end: text.length, question: "**Why?**", answer: "Because.", text: "**Why?**\nBecause." }]);
  });
});
