import { describe, expect, it } from "vitest";

import { parseBlocks } from "./blocks";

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
