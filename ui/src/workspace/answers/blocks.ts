// The block grammar of answers: paragraphs, quotes, tables, math, rules, headings, lists and code.
import { cleanUpCode, closes, fenceOpener, formatQuestionMarkdown, isKnownLanguage, looksLikeCode, splitCodeParts, unwrapBold, type Fence } from "./noteFormat";

export type Alignment = "left" | "center" | "right" | null;

export interface ListItem {
  text: string;
  depth: number;
  ordered: boolean;
}

export type Block =
  | { type: "paragraph"; lines: string[] }
  | { type: "blockquote"; lines: string[] }
  | { type: "table"; align: Alignment[]; header: string[]; rows: string[][] }
  | { type: "math"; tex: string }
  | { type: "rule" }
  | { type: "heading"; text: string; level: number }
  | { type: "list"; ordered: boolean; start?: number; items: ListItem[] }
  | { type: "code"; language: string; lines: string[] };

/** Table cells: split on "|" that is neither escaped nor inside a backtick span, trimmed. */
export function splitCells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\\" && text[i + 1] === "|") {
      cell += "\\|";
      i++;
    } else if (c === "`") {
      let j = i;
      while (text[j] === "`") j++;
      const run = text.slice(i, j);
      const close = text.indexOf(run, j);
      const end = close >= 0 && text[close + run.length] !== "`" ? close + run.length : j;
      cell += text.slice(i, end);
      i = end - 1;
    } else if (c === "|") {
      cells.push(cell.trim());
      cell = "";
    } else {
      cell += c;
    }
  }
  cells.push(cell.trim());
  return cells;
}

function delimiterAlignments(line: string): Alignment[] | null {
  const cells = splitCells(line);
  const align: Alignment[] = [];
  for (const cell of cells) {
    const match = /^(:?)-+(:?)$/.exec(cell.replace(/\s+/g, ""));
    if (!match) return null;
    align.push(match[1] && match[2] ? "center" : match[2] ? "right" : match[1] ? "left" : null);
  }
  return align;
}

function fitRow(cells: string[], count: number): string[] {
  return cells.length >= count ? cells.slice(0, count) : [...cells, ...Array<string>(count - cells.length).fill("")];
}

function indentOf(line: string): number {
  let columns = 0;
  for (const c of line) {
    if (c === " ") columns++;
    else if (c === "\t") columns += 4;
    else break;
  }
  return columns;
}

const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const HEADING = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
const BULLET = /^([ \t]*)[-*+][ \t]+(.*)$/;
const NUMBERED = /^([ \t]*)(\d{1,9})[.)][ \t]+(.*)$/;

function parseTextBlocks(text: string, blocks: Block[]): void {
  let paragraph: string[] | null = null;
  let quote: string[] | null = null;
  let table: Extract<Block, { type: "table" }> | null = null;
  let list: (Extract<Block, { type: "list" }> & { indents: number[] }) | null = null;
  let math: { lines: string[]; closer: string } | null = null;

  const endParagraph = () => {
    if (paragraph) blocks.push({ type: "paragraph", lines: paragraph });
    paragraph = null;
  };
  const endAll = () => {
    endParagraph();
    if (quote) blocks.push({ type: "blockquote", lines: quote });
    if (list) blocks.push({ type: "list", ordered: list.ordered, start: list.start, items: list.items });
    quote = null;
    table = null;
    list = null;
  };

  for (const line of text.split("\n")) {
    if (math) {
      math.lines.push(line);
      if (line.trimEnd().endsWith(math.closer)) {
        const source = math.lines.join("\n").trim();
        blocks.push({ type: "math", tex: source.slice(2, source.length - 2).trim() });
        math = null;
      }
      continue;
    }
    const trimmed = line.trim();
    if (indentOf(line) < 4 && trimmed.startsWith(">")) {
      if (!quote) endAll();
      quote = quote ?? [];
      quote.push(trimmed.replace(/^>[ ]?/, ""));
      continue;
    }
    if (!trimmed) {
      endParagraph();
      table = null;
      if (quote) {
        blocks.push({ type: "blockquote", lines: quote });
        quote = null;
      }
      continue;
    }
    if (table && line.includes("|")) {
      table.rows.push(fitRow(splitCells(line), table.header.length));
      continue;
    }
    if (paragraph && line.includes("|") && paragraph[paragraph.length - 1].includes("|")) {
      const header = splitCells(paragraph[paragraph.length - 1]);
      const align = delimiterAlignments(line);
      if (align && align.length === header.length) {
        paragraph.pop();
        if (!paragraph.length) paragraph = null;
        endAll();
        table = { type: "table", align, header, rows: [] };
        blocks.push(table);
        continue;
      }
    }
    if (trimmed.startsWith("$$") || trimmed.startsWith("\\[")) {
      endAll();
      const closer = trimmed.startsWith("$$") ? "$$" : "\\]";
      const rest = trimmed.slice(2);
      const at = rest.indexOf(closer);
      if (at >= 0 && rest.slice(at + 2).trim() === "") blocks.push({ type: "math", tex: rest.slice(0, at).trim() });
      else math = { lines: [line], closer };
      continue;
    }
    if (RULE.test(line)) {
      endAll();
      blocks.push({ type: "rule" });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading && heading[2]) {
      endAll();
      blocks.push({ type: "heading", level: heading[1].length, text: heading[2] });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      const indent = indentOf((bullet ?? numbered)![1]);
      const ordered = numbered !== null;
      const itemText = bullet ? bullet[2] : numbered![3];
      if (list && indent > list.indents[0]) {
        while (list.indents.length > 1 && list.indents[list.indents.length - 1] > indent) list.indents.pop();
        if (indent > list.indents[list.indents.length - 1]) list.indents.push(indent);
      } else if (!list || list.ordered !== ordered || indent < list.indents[0]) {
        endAll();
        const start = numbered ? Number(numbered[2]) : undefined;
        list = { type: "list", ordered, start: start !== undefined && start !== 1 ? start : undefined, items: [], indents: [indent] };
      } else {
        endParagraph();
        list.indents = [list.indents[0]];
      }
      endParagraph();
      list.items.push({ text: itemText, depth: list.indents.length - 1, ordered });
      continue;
    }
    if (list && !paragraph && indentOf(line) >= 2 && list.items.length) {
      list.items[list.items.length - 1].text += `\n${trimmed}`;
      continue;
    }
    if (!paragraph) endAll();
    const lines: string[] = paragraph ?? [];
    lines.push(trimmed);
    paragraph = lines;
  }
  // An unclosed math block is plain paragraph text, its opening delimiter included.
  if (math) {
    endAll();
    blocks.push({ type: "paragraph", lines: math.lines.map((line) => line.trim()) });
  }
  endAll();
}

/** The blocks of an answer text; lines equal to a known numbered question's first line become that question. */
export function parseBlocks(text: string, knownQuestions?: string[] | null): Block[] {
  const numbered = new Map<string, string>();
  for (const question of knownQuestions ?? []) {
    const first = question.split("\n")[0].trim();
    if (/^\d+[.)] /.test(first)) numbered.set(first, formatQuestionMarkdown(first));
  }
  const blocks: Block[] = [];
  for (const part of splitCodeParts(cleanUpCode(text))) {
    if (part.kind === "code") {
      blocks.push({ type: "code", language: part.language, lines: part.lines });
      continue;
    }
    const source = numbered.size ? part.text.split("\n").map((line) => numbered.get(line.trim()) ?? line).join("\n") : part.text;
    parseTextBlocks(source, blocks);
  }
  return blocks;
}

// ---- Growing answers

/** A stretch of an answer that parses on its own into the same blocks it has in the whole text. */
export interface Section {
  text: string;
  blocks: Block[];
}

/** What the lines read so far leave open: a fence, a block of code after a language name, a formula. */
interface Scan {
  fence: Fence | null;
  languageBlock: boolean;
  math: string | null;
}

const CLOSED: Scan = { fence: null, languageBlock: false, math: null };

/** Reads one line of answer text; false when the text can no longer be cut safely after it. */
function scanLine(scan: Scan, lines: string[], i: number): boolean {
  const line = lines[i];
  if (line.includes("\r")) return false;
  if (scan.fence) {
    if (closes(line, scan.fence)) scan.fence = null;
    return true;
  }
  const fence = fenceOpener(line);
  if (fence) {
    Object.assign(scan, { fence, languageBlock: false, math: null });
    return true;
  }
  if (scan.languageBlock) return true;
  if (isKnownLanguage(unwrapBold(line).trim()) && i + 1 < lines.length && looksLikeCode(lines[i + 1])) {
    Object.assign(scan, { languageBlock: true, math: null });
    return true;
  }
  const trimmed = line.trim();
  if (scan.math) {
    if (line.trimEnd().endsWith(scan.math)) scan.math = null;
    return true;
  }
  if (trimmed.startsWith("$$") || trimmed.startsWith("\\[")) {
    // A table row may start like a formula; which one it is depends on the lines before.
    if (line.includes("|")) return false;
    const closer = trimmed.startsWith("$$") ? "$$" : "\\]";
    const rest = trimmed.slice(2);
    const at = rest.indexOf(closer);
    if (!(at >= 0 && rest.slice(at + 2).trim() === "")) scan.math = closer;
  }
  return true;
}

/** Whether a new section may start at line `i`: after a blank line that closes everything before
 * it, with a whole line (not the last, which may still grow) that continues nothing: unindented,
 * no list item, no code. */
function startsSection(scan: Scan, lines: string[], i: number): boolean {
  if (i === 0 || i >= lines.length - 1 || lines[i - 1].trim() !== "") return false;
  if (scan.fence || scan.math) return false;
  const line = lines[i];
  return /^\S/.test(line) && !BULLET.test(line) && !NUMBERED.test(line) && !looksLikeCode(line);
}

/** The blocks of a growing answer, kept between calls: text that settled (whole sections before the
 * last) is parsed once, and each call parses only what arrived after it. A text that does not
 * continue the last one is parsed afresh. */
export class GrowingBlocks {
  readonly #parse: typeof parseBlocks;
  #questions = "";
  #text = "";
  #settled: Section[] = [];
  #settledLength = 0;
  #tail: Section | null = null;

  constructor(parse: typeof parseBlocks = parseBlocks) {
    this.#parse = parse;
  }

  /** The sections of `text`, those already settled the same objects as before. */
  sections(text: string, knownQuestions?: string[] | null): Section[] {
    const questions = (knownQuestions ?? []).join("\u0000");
    const continues = questions === this.#questions && text.length >= this.#settledLength && text.startsWith(this.#text.slice(0, this.#settledLength));
    if (!continues) {
      this.#settled = [];
      this.#settledLength = 0;
      this.#tail = null;
    }
    this.#questions = questions;
    this.#text = text;
    if (this.#tail?.text === text.slice(this.#settledLength)) return [...this.#settled, this.#tail];

    const lines = text.slice(this.#settledLength).split("\n");
    const scan = { ...CLOSED };
    let start = 0;
    for (let i = 0; i < lines.length; i++) {
      if (startsSection(scan, lines, i)) {
        const section = lines.slice(start, i).join("\n");
        this.#settled.push({ text: section, blocks: this.#parse(section, knownQuestions) });
        this.#settledLength += section.length + 1;
        start = i;
        // Settled text is never read again, so the scan restarts from its closed state.
        Object.assign(scan, CLOSED);
      }
      if (!scanLine(scan, lines, i)) break;
    }
    const rest = start === 0 ? lines : lines.slice(start);
    const tail = rest.join("\n");
    this.#tail = { text: tail, blocks: this.#parse(tail, knownQuestions) };
    return [...this.#settled, this.#tail];
  }
}
