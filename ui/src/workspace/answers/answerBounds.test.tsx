import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { parseBlocks, NESTING_DEPTH, TABLE_CELLS, TABLE_COLUMNS, TABLE_ROWS, type Block } from "./blocks";
import { MarkdownAnswer } from "./MarkdownAnswer";

// A small answer-wide bound on table cells, so that crossing it takes a few tables.
vi.mock("./blocks", async (original) => ({ ...(await original<typeof import("./blocks")>()), ANSWER_TABLE_CELLS: 12 }));

const header = (columns: number) => `| ${Array.from({ length: columns }, (_, n) => `c${n}`).join(" | ")} |`;
const delimiter = (columns: number) => `|${"---|".repeat(columns)}`;

/** The lines a block shows, as text: a table's rows with their cells joined. */
function shownLines(block: Block): string[] {
  if (block.type === "paragraph") return block.lines;
  if (block.type === "table") return [block.header, ...block.rows].map((row) => row.join(" "));
  return [];
}

describe("bounds on one table", () => {
  it.each([
    // The hostile answer: a header of 1,000 columns, then 2,000 rows of one bar each.
    ["a header wider than a table may be", 1000, Array<string>(2000).fill("|"), null, 0],
    ["the widest table, its short rows padded up to its cell bound", TABLE_COLUMNS, Array<string>(2000).fill("|"), TABLE_COLUMNS, Math.floor(TABLE_CELLS / TABLE_COLUMNS) - 1],
    ["a narrow table, up to its row bound", 2, Array.from({ length: TABLE_ROWS + 500 }, (_, n) => `| ${n} | x |`), 2, TABLE_ROWS],
    ["a table within every bound", 3, ["| a | b | c |", "| d |"], 3, 2],
  ])("%s: the rest shows as text, every line kept", (_, columns, rows, tableColumns, tableRows) => {
    const lines = [header(columns), delimiter(columns), ...rows];
    const blocks = parseBlocks([...lines, "", "After."].join("\n"));
    const tables = blocks.filter((block) => block.type === "table");
    if (tableColumns === null) {
      expect(tables).toEqual([]);
      expect(blocks).toEqual([
        { type: "paragraph", lines },
        { type: "paragraph", lines: ["After."] },
      ]);
      return;
    }
    expect(tables).toHaveLength(1);
    expect(tables[0].header).toHaveLength(tableColumns);
    expect(tables[0].rows).toHaveLength(tableRows);
    expect(tables[0].rows.every((row) => row.length === tableColumns)).toBe(true);
    // The header and the rows that fit are in the table, all others in one paragraph after it.
    const rest = rows.slice(tableRows);
    expect(blocks.slice(1)).toEqual([...(rest.length ? [{ type: "paragraph", lines: rest }] : []), { type: "paragraph", lines: ["After."] }]);
    expect(blocks.flatMap(shownLines).length).toBe(rows.length + 2);
  });

  it("reads a formula-like line after a full table as one of its rows, as after any table", () => {
    const rows = Array.from({ length: TABLE_ROWS + 1 }, (_, n) => `| ${n} |`);
    const blocks = parseBlocks([header(1), delimiter(1), ...rows, "$$ | x", "", "After."].join("\n"));
    expect(blocks.map((block) => block.type)).toEqual(["table", "paragraph", "paragraph"]);
    expect(blocks[1]).toEqual({ type: "paragraph", lines: [rows[TABLE_ROWS], "$$ | x"] });
  });
});

describe("bounds on nesting", () => {
  it("shows list items nested deeper than the bound at the deepest level, each with its text", () => {
    const items = Array.from({ length: 2 * NESTING_DEPTH }, (_, n) => `${" ".repeat(n)}- level ${n}`);
    const [list] = parseBlocks(items.join("\n"));
    expect(list).toEqual({
      type: "list",
      ordered: false,
      items: items.map((_, n) => ({ text: `level ${n}`, depth: Math.min(n, NESTING_DEPTH - 1), ordered: false })),
    });
  });

  it.each([2000, 10000])("shows a %i-deep quote at the deepest level, and the rest of the answer formatted", (depth) => {
    const { container } = render(<MarkdownAnswer text={`${"> ".repeat(depth)}deep **words**\n\nAfter, **bold**.`} />);
    const quotes = container.querySelectorAll("blockquote.markdown-quote");
    expect(quotes).toHaveLength(NESTING_DEPTH);
    expect(quotes[NESTING_DEPTH - 1].querySelector("blockquote")).toBeNull();
    expect(quotes[NESTING_DEPTH - 1].textContent).toBe("deep words");
    expect([...container.querySelectorAll("strong")].map((node) => node.textContent)).toEqual(["words", "bold"]);
    expect(container.querySelector(".markdown-source")).toBeNull();
  });
});

describe("the bound on an answer's table cells", () => {
  it("counts the tables of every section and quote, and shows the rows past it as text", () => {
    const text = [
      "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |",
      "Then a quote.",
      "> | e | f |\n> |---|---|\n> | 5 | 6 |",
      "Then a table that does not fit.",
      "| g | h |\n|---|---|\n| 7 | 8 |\n| 9 | 10 |",
      "| i | j |\n|---|---|\n| 11 | 12 |",
      "Last words.",
    ].join("\n\n");
    const shown = (container: HTMLElement) => ({
      tables: [...container.querySelectorAll("table")].map((table) => [...table.querySelectorAll("tr")].map((row) => row.textContent)),
      text: [...container.querySelectorAll(".markdown-source")].map((node) => node.textContent),
    });
    const expected = {
      // 6 cells, 4 in the quote, then only the header of the third table fits.
      tables: [["ab", "12", "34"], ["ef", "56"], ["gh"]],
      text: ["7 | 8\n9 | 10", "i | j\n11 | 12"],
    };
    const whole = render(<MarkdownAnswer text={text} />);
    expect(shown(whole.container)).toEqual(expected);
    expect(whole.container.textContent).toContain("Last words.");

    // Streamed, the settled sections keep what they took.
    const streamed = render(<MarkdownAnswer text="" />);
    for (let end = 1; end <= text.length; end += 7) streamed.rerender(<MarkdownAnswer text={text.slice(0, end)} />);
    streamed.rerender(<MarkdownAnswer text={text} />);
    expect(shown(streamed.container)).toEqual(expected);
  });
});
