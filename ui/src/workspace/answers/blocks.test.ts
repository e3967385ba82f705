import { describe, expect, it } from "vitest";

import { GrowingBlocks, parseBlocks } from "./blocks";

describe("block grammar", () => {
  it.each([
    [
      "a table with alignment, rows padded and cut, escaped and code bars kept",
      "| Name | Price |\n|:--|--:|\n| a \\| b | `x|y` |\n| c |\n| d | 1 | extra |",
      [{ type: "table", align: ["left", "right"], header: ["Name", "Price"], rows: [["a \\| b", "`x|y`"], ["c", ""], ["d", "1"]] }],
    ],
    [
      "centre and unaligned columns",
      "a | b\n:-: | ---\n1 | 2",
      [{ type: "table", align: ["center", null], header: ["a", "b"], rows: [["1", "2"]] }],
    ],
    [
      "a delimiter row of another width is text",
      "a | b\n--- | --- | ---",
      [{ type: "paragraph", lines: ["a | b", "--- | --- | ---"] }],
    ],
    [
      "headings, rules and quotes",
      "## Title ##\n***\n> quoted\n>more\n\nafter",
      [
        { type: "heading", level: 2, text: "Title" },
        { type: "rule" },
        { type: "blockquote", lines: ["quoted", "more"] },
        { type: "paragraph", lines: ["after"] },
      ],
    ],
    [
      "nested lists with a start number and a continuation line",
      "3. one\n   - inner\n     continued\n4. two",
      [
        {
          type: "list",
          ordered: true,
          start: 3,
          items: [
            { text: "one", depth: 0, ordered: true },
            { text: "inner\ncontinued", depth: 1, ordered: false },
            { text: "two", depth: 0, ordered: true },
          ],
        },
      ],
    ],
    [
      "math blocks on one line and across lines; an unclosed one stays text",
      "$$a+b$$\n\\[\nx\n\\]\n$$ open\nrest",
      [
        { type: "math", tex: "a+b" },
        { type: "math", tex: "x" },
        { type: "paragraph", lines: ["$$ open", "rest"] },
      ],
    ],
    [
      "code parts between text",
      "Intro\n```js\nlet a;\n```\npython\nprint(1)",
      [
        { type: "paragraph", lines: ["Intro"] },
        { type: "code", language: "js", lines: ["let a;"] },
        { type: "code", language: "python", lines: ["print(1)"] },
      ],
    ],
  ])("%s", (_, text, expected) => {
    expect(parseBlocks(text)).toEqual(expected);
  });

  it("formats a line equal to a known numbered question as that question, not a list", () => {
    expect(parseBlocks("1. What is 2*2?\nFour.", ["1. What is 2*2?"])).toEqual([
      { type: "paragraph", lines: ["**1. What is 2\u22172?**", "Four."] },
    ]);
  });
});

describe("a growing answer", () => {
  // Answers whose blocks hang together across blank lines: lists, fences, code after a language
  // name, formulas, quotes, tables, a fence indented past three spaces and text ending unterminated.
  const answers = [
    "Intro line\n\nSecond paragraph\nstill second\n\n## Head\n\nLast words",
    "- one\n\n- two\n\n  continued\n\nafter the list\n\n3. three\n\n4. four",
    "Before\n\n```js\nlet a;\n\nlet b;\n```\n\nAfter\n\n~~~\nopen fence\n\nstill code",
    "python\nprint(1)\n\nprint(2)\n\n    indented\n\nprose again\n\nwords",
    "$$\na\n\nb\n$$\n\nafter\n\n\\[\nx\n\n\\]\n\n$$ open\n\nrest",
    "> quote\n\n> another\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n$$ | x\n\ntext\n\n    ```\n\ncode?\n\n    ```\n\nend",
    "1. What is 2*2?\n\nFour.\n\n1. What is 2*2?\n\nStill four.\r\n\r\nCRLF\n\nend",
  ];

  it.each(answers.map((text) => [text]))("streamed in any pieces gives the blocks of the whole text: %j", (text) => {
    for (const step of [1, 3, 7]) {
      const growing = new GrowingBlocks();
      for (let end = 0; end <= text.length + step - 1; end += step) {
        const prefix = text.slice(0, end);
        const known = ["1. What is 2*2?"];
        expect(growing.sections(prefix, known).flatMap((section) => section.blocks), `${step} ${JSON.stringify(prefix)}`).toEqual(parseBlocks(prefix, known));
      }
    }
  });

  it("parses only the text that arrived after the settled sections, and again all of a text that does not continue", () => {
    const parsed: string[] = [];
    const growing = new GrowingBlocks((text, known) => {
      parsed.push(text);
      return parseBlocks(text, known);
    });
    const paragraphs = Array.from({ length: 1000 }, (_, n) => `Paragraph ${n} goes on.`);
    const first = growing.sections(paragraphs.join("\n\n"));
    // The last line may still grow into something else (a list item): it stays with the open tail.
    expect(first).toHaveLength(999);
    expect(parsed.join("").length).toBeLessThan(paragraphs.join("\n\n").length + 1000);

    parsed.length = 0;
    const grown = growing.sections(`${paragraphs.join("\n\n")} And on.\n\nNext`);
    expect(parsed).toEqual(["Paragraph 998 goes on.\n", "Paragraph 999 goes on. And on.\n\nNext"]);
    expect(grown.slice(0, 998).every((section, n) => section === first[n])).toBe(true);

    parsed.length = 0;
    growing.sections(`${paragraphs.join("\n\n")} And on.\n\nNext`);
    expect(parsed).toEqual([]);

    parsed.length = 0;
    growing.sections(`Changed. ${paragraphs.join("\n\n")}`);
    expect(parsed).toHaveLength(999);
  });
});
