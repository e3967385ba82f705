import { describe, expect, it } from "vitest";

import { codeText, GrowingBlocks, parseBlocks } from "./blocks";

/** A small seeded generator (mulberry32), so that every run builds the same answers. */
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Lines whose meaning depends on the lines around them: language names and code after them, list
// items, lines indented by one to four spaces, fences and fence-like lines, formula openers and
// closers alone and inside text, code spans (one-line code blocks among them), table rows, quotes.
const VOCABULARY = [
  "Words here.",
  "More words, a *little* emphasis.",
  "python",
  "**js**",
  "Rust",
  "python\nprint(1)",
  "**js**\nlet a = 1;",
  "go\nfunc main() {\n\n  x := 1",
  "print(1)",
  "let a = 1;",
  "x = 2",
  "import os",
  "- item",
  "* star item",
  "1. one",
  "1. What is 2*2?",
  "  - nested",
  " one space",
  "  two spaces",
  "   three spaces",
  "    four spaces",
  "\tx = tab",
  "```",
  "````",
  "~~~",
  "~~~~",
  "```js",
  "~~~py",
  "    ```",
  "  ~~~",
  "```js`",
  "``` a `b`",
  "$$",
  "\\[",
  "\\]",
  "$$ a+b $$",
  "$$ open",
  "close $$",
  "x \\]",
  "text $$ inside",
  "\\[ x \\]",
  "`py print(1)`",
  "$$\n`py print(1)`\n$$",
  "\\[\n`sh ls -l`",
  "``js x = 1``",
  "a `code` span",
  "a `$$` b",
  "| a | b |",
  "|---|---|",
  "| 1 | 2 |",
  "$$ | x",
  "a | b",
  "--- | ---",
  "> quoted",
  "> $$",
  "# Heading",
  "---",
];

/** An answer of random lines drawn from a few words of the vocabulary (so that they meet often), a
 * third of them blank; one answer in four has CR LF line ends. */
function answer(next: () => number, vocabulary = VOCABULARY): string {
  const words = Array.from({ length: 6 }, () => vocabulary[Math.floor(next() * vocabulary.length)]);
  const count = 4 + Math.floor(next() * 24);
  const crlf = next() < 0.25;
  const lines: string[] = [];
  for (let n = 0; n < count; n++) lines.push(next() < 0.33 ? "" : words[Math.floor(next() * words.length)]);
  return crlf ? lines.join("\n").replace(/\n/g, "\r\n") : lines.join("\n");
}

describe("a growing answer against the whole-text grammar", () => {
  // With no length to reach, every tail of text lines is read on a line at a time.
  it.each([
    ["parsed whole", undefined],
    ["read on a line at a time", 0],
  ])("gives the blocks of the whole text for every piece of random answers made of tricky lines, %s", (_, runFrom) => {
    const known = ["1. What is 2*2?"];
    const next = generator(20261217);
    for (let round = 0; round < 5000; round++) {
      const text = answer(next);
      const growing = new GrowingBlocks(undefined, runFrom);
      let end = 0;
      while (end < text.length) {
        end = Math.min(text.length, end + 1 + Math.floor(next() * 12));
        const prefix = text.slice(0, end);
        const blocks = growing.sections(prefix, known).flatMap((section) => section.blocks);
        expect(blocks, JSON.stringify(prefix)).toEqual(parseBlocks(prefix, known));
      }
    }
  }, 60_000);
});

describe("a growing answer with deeply indented fence openers against the whole-text grammar", () => {
  // Openers indented past three spaces open a fence only when a closer follows them.
  const vocabulary = [...VOCABULARY, "    ```python", "     ~~~", "      ````js", "        ```", "- item\n    ```sh", "1. step\n\n    ```py\n    x = 1", "    | a | b |", "    $$"];
  it.each([
    ["parsed whole", undefined],
    ["read on a line at a time", 0],
  ])("gives the blocks of the whole text for every piece, %s", (_, runFrom) => {
    const next = generator(4242);
    for (let round = 0; round < 3000; round++) {
      const text = answer(next, vocabulary);
      const growing = new GrowingBlocks(undefined, runFrom);
      let end = 0;
      while (end < text.length) {
        end = Math.min(text.length, end + 1 + Math.floor(next() * 12));
        const prefix = text.slice(0, end);
        expect(growing.sections(prefix).flatMap((section) => section.blocks), JSON.stringify(prefix)).toEqual(parseBlocks(prefix));
      }
    }
  }, 60_000);
});

describe("a growing answer cut into sections", () => {
  const paragraphs = Array.from({ length: 300 }, (_, n) => `Paragraph ${n} goes on.`);
  it.each([
    ["with CR LF line ends", paragraphs.join("\r\n\r\n")],
    ["with a table row that starts like a formula", `| a | b |\n|---|---|\n$$ | x |\n\n${paragraphs.join("\n\n")}`],
    ["with a formula holding a bar", `$$ a | b $$\n\n${paragraphs.join("\n\n")}`],
  ])("%s parses again only what grew, as an answer with LF line ends does", (_, text) => {
    const parsed: string[] = [];
    const growing = new GrowingBlocks((part, known) => {
      parsed.push(part);
      return parseBlocks(part, known);
    });
    growing.sections(text);
    parsed.length = 0;
    const grown = `${text} And on.\n\nNext`;
    const sections = growing.sections(grown);
    expect(parsed.map((part) => part.replace(/\r/g, ""))).toEqual(["Paragraph 298 goes on.\n", "Paragraph 299 goes on. And on.\n\nNext"]);
    expect(sections.flatMap((section) => section.blocks)).toEqual(parseBlocks(grown));
  });
});

describe("a growing answer with a long open fence", () => {
  it("reads and parses only what each piece adds, and gives the blocks of the whole text", () => {
    const code = Array.from({ length: 20_000 }, (_, n) => `  value_${n} = compute(${n})`);
    const text = `Some words first.\n\nA paragraph before the code.\n\n  \`\`\`python\n${code.join("\n")}\n  \`\`\`\n\nAnd words after it.\n`;
    const parsed: string[] = [];
    const growing = new GrowingBlocks((part, known) => {
      parsed.push(part);
      return parseBlocks(part, known);
    });
    let pieces = 0;
    for (let end = 0; end < text.length; ) {
      end = Math.min(text.length, end + 4096);
      pieces++;
      const prefix = text.slice(0, end);
      const blocks = growing.sections(prefix).flatMap((section) => section.blocks);
      if (pieces % 16 === 0 || end === text.length) expect(blocks).toEqual(parseBlocks(prefix));
    }
    expect(pieces).toBeGreaterThan(100);
    // The text before the fence is parsed once with the opener; the closed block once more when it
    // settles; the rest as it grows. Parsing the open block again on every piece would parse it
    // about a hundred times over.
    const total = parsed.reduce((sum, part) => sum + part.length, 0);
    expect(total).toBeLessThan(2 * text.length);
    expect(parsed.filter((part) => part.includes("value_10000 ")).length).toBe(1);
  });
});

describe("the text of a growing answer's open block of code", () => {
  it("is built as its lines arrive and is the text of its lines", () => {
    const next = generator(7);
    const code = Array.from({ length: 300 }, (_, n) => (n % 7 === 3 ? "" : `${"  ".repeat(n % 3)}line ${n}`)).join("\n");
    for (const opener of ["```js", "  ~~~~", "```"]) {
      const text = `Words.\n\n${opener}\n${code}`;
      const growing = new GrowingBlocks();
      for (let end = 0; end < text.length; ) {
        end = Math.min(text.length, end + 1 + Math.floor(next() * 40));
        for (const block of growing.sections(text.slice(0, end)).flatMap((section) => section.blocks)) {
          if (block.type === "code") expect(codeText(block.lines)).toBe(block.lines.join("\n"));
        }
      }
    }
  });
});

/** Streams `text` in pieces of `piece` characters, checking every `check`-th piece (and the last)
 * against the whole-text grammar; gives the characters parsed and the pieces. */
function streamInPieces(text: string, piece: number, check: number): { parsed: number; pieces: number } {
  let parsed = 0;
  const growing = new GrowingBlocks((part, known) => {
    parsed += part.length;
    return parseBlocks(part, known);
  });
  let pieces = 0;
  for (let end = 0; end < text.length; ) {
    end = Math.min(text.length, end + piece);
    pieces++;
    const prefix = text.slice(0, end);
    const blocks = growing.sections(prefix).flatMap((section) => section.blocks);
    if (pieces % check === 0 || end === text.length) expect(blocks).toEqual(parseBlocks(prefix));
  }
  return { parsed, pieces };
}

describe("a growing answer with a deeply indented fence opener that has no closer yet", () => {
  it.each([
    ["in a list", "1. Run this:\n\n    ```python", (n: number) => `    value_${n} = compute(${n})`],
    ["indented with a table and a formula after it", "        ~~~", (n: number) => (n % 100 === 0 ? "\n| a | b |\n|---|---|\n| 1 | 2 |\n\n$$\nx\n$$" : `        step ${n}`)],
  ])("%s parses only what each piece adds, and gives the blocks of the whole text", (_, opener, line) => {
    const text = `Some words first.\n\n${opener}\n${Array.from({ length: 5000 }, (_, n) => line(n)).join("\n")}\n`;
    const { parsed, pieces } = streamInPieces(text, 512, 16);
    expect(pieces).toBeGreaterThan(100);
    // Until its closer arrives the opener is text, and what follows it is read a piece at a time.
    expect(parsed).toBeLessThan(2 * text.length);
  });
});

describe("a growing answer with a long block of text lines and no blank line", () => {
  const lines = (count: number, line: (n: number) => string) => Array.from({ length: count }, (_, n) => line(n)).join("\n");
  it.each([
    ["a list", lines(8000, (n) => `- item ${n} with some words`)],
    ["lettered options", lines(8000, (n) => `${String.fromCharCode(65 + (n % 26))}. option ${n}`)],
    ["a paragraph", lines(8000, (n) => `line ${n} of one paragraph`)],
    ["a quote", lines(8000, (n) => `> line ${n} of a quote`)],
    ["a table", `| a | b |\n|---|---|\n${lines(8000, (n) => `| ${n} | x |`)}`],
    ["a formula and a list after it", `$$\n${lines(5000, (n) => `x_${n} +`)}\n$$\n${lines(5000, (n) => `${n + 1}. step ${n}`)}`],
  ])("%s is read on a line at a time, and gives the blocks of the whole text", (_, body) => {
    const text = `Words first.\n\n${body}\n\nAnd words after it.`;
    const { parsed, pieces } = streamInPieces(text, 1024, 32);
    expect(pieces).toBeGreaterThan(100);
    // Parsing the open block whole on every piece would parse it about a hundred times over.
    expect(parsed).toBeLessThan(3 * text.length);
  });
});
