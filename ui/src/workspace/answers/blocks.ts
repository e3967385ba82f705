// The block grammar of answers: paragraphs, quotes, tables, math, rules, headings, lists and code.
import { cleanUpCode, closes, CodeReader, fenceOpener, formatQuestionMarkdown, isKnownLanguage, looksLikeCode, splitCodeParts, unwrapBold, type Fence } from "./noteFormat";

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

/** What an answer's tables and nesting may make at most, so that a small answer cannot make
 * millions of elements or nest deeper than the page lays out quickly; what lies beyond shows as
 * text. Real tables have a few dozen columns and a few hundred rows at most. */
export const TABLE_COLUMNS = 64;
export const TABLE_ROWS = 1000;
/** Cells of one table, its header row included. */
export const TABLE_CELLS = 5000;
/** Cells of all the tables of one answer, those in quotes included. */
export const ANSWER_TABLE_CELLS = 20000;
/** Levels of quotes in quotes, and of lists in lists; deeper levels show at the deepest one. */
export const NESTING_DEPTH = 8;

type Table = Extract<Block, { type: "table" }>;

/** The formula a line starting with "$$" or "\[" opens: its closing delimiter, and its TeX when it
 * closes on the same line with nothing after it. */
function formulaOpener(trimmed: string): { closer: string; tex: string | null } | null {
  if (!trimmed.startsWith("$$") && !trimmed.startsWith("\\[")) return null;
  const closer = trimmed.startsWith("$$") ? "$$" : "\\]";
  const rest = trimmed.slice(2);
  const at = rest.indexOf(closer);
  return { closer, tex: at >= 0 && rest.slice(at + 2).trim() === "" ? rest.slice(0, at).trim() : null };
}

/** What a line of a text part is to the block grammar. */
type TextLine = "formula-line" | "quote" | "blank" | "row" | "header" | "formula-opener" | "formula" | "rule" | "heading" | "item" | "continuation" | "paragraph";

/** Reads the text between code blocks a line at a time, keeping what the lines read so far leave
 * open as far as the next line's meaning depends on it. The block grammar builds its blocks from
 * what this says each line is, and a growing answer asks it where a formula is open. */
class TextReader {
  /** The closing delimiter of the open formula. */
  formula: string | null = null;
  /** The header of the open table. */
  table: { header: string[]; align: Alignment[] } | null = null;
  #quote = false;
  #list = false;
  /** The last line of the open paragraph. */
  #paragraph: string | null = null;

  #closeAll(): void {
    this.#quote = false;
    this.#list = false;
    this.#paragraph = null;
    this.table = null;
  }

  copy(): TextReader {
    const copy = new TextReader();
    copy.formula = this.formula;
    copy.table = this.table;
    copy.#quote = this.#quote;
    copy.#list = this.#list;
    copy.#paragraph = this.#paragraph;
    return copy;
  }

  read(line: string): TextLine {
    if (this.formula) {
      if (line.trimEnd().endsWith(this.formula)) this.formula = null;
      return "formula-line";
    }
    const trimmed = line.trim();
    if (indentOf(line) < 4 && trimmed.startsWith(">")) {
      if (!this.#quote) this.#closeAll();
      this.#quote = true;
      return "quote";
    }
    if (!trimmed) {
      this.#paragraph = null;
      this.table = null;
      this.#quote = false;
      return "blank";
    }
    if (this.table && line.includes("|")) return "row";
    if (this.#paragraph?.includes("|") && line.includes("|")) {
      // A header wider than a table may be stays text.
      const header = splitCells(this.#paragraph);
      const align = header.length <= TABLE_COLUMNS ? delimiterAlignments(line) : null;
      if (align && align.length === header.length) {
        this.#closeAll();
        this.table = { header, align };
        return "header";
      }
    }
    const formula = formulaOpener(trimmed);
    if (formula) {
      this.#closeAll();
      this.formula = formula.tex === null ? formula.closer : null;
      return formula.tex === null ? "formula-opener" : "formula";
    }
    if (RULE.test(line)) {
      this.#closeAll();
      return "rule";
    }
    const heading = HEADING.exec(line);
    if (heading && heading[2]) {
      this.#closeAll();
      return "heading";
    }
    if (BULLET.test(line) || NUMBERED.test(line)) {
      this.#closeAll();
      this.#list = true;
      return "item";
    }
    if (this.#list && this.#paragraph === null && indentOf(line) >= 2) return "continuation";
    if (this.#paragraph === null) this.#closeAll();
    this.#paragraph = trimmed;
    return "paragraph";
  }
}

type OpenList = Extract<Block, { type: "list" }> & { indents: number[] };

/** Builds the blocks of text a line at a time. A copy reads on from where this one is without
 * changing it, so that a text that only grows at its end need not be read again from its start. */
class TextBlocks {
  #reader = new TextReader();
  readonly #blocks: Block[];
  #paragraph: string[] | null = null;
  #quote: string[] | null = null;
  #table: Table | null = null;
  /** Rows past the bounds of the open table, shown as text after it. */
  #overflow: string[] = [];
  #list: OpenList | null = null;
  #math: string[] | null = null;

  constructor(blocks: Block[] = []) {
    this.#blocks = blocks;
  }

  copy(): TextBlocks {
    const copy = new TextBlocks(this.#blocks.slice());
    copy.#reader = this.#reader.copy();
    copy.#paragraph = this.#paragraph && this.#paragraph.slice();
    copy.#quote = this.#quote && this.#quote.slice();
    copy.#overflow = this.#overflow.slice();
    copy.#math = this.#math && this.#math.slice();
    if (this.#table) {
      copy.#table = { ...this.#table, rows: this.#table.rows.slice() };
      copy.#blocks[copy.#blocks.lastIndexOf(this.#table)] = copy.#table;
    }
    if (this.#list) {
      // Only the last item gains text.
      const items = this.#list.items.slice();
      if (items.length) items[items.length - 1] = { ...items[items.length - 1] };
      copy.#list = { ...this.#list, items, indents: this.#list.indents.slice() };
    }
    return copy;
  }

  #endParagraph(): void {
    if (this.#paragraph) this.#blocks.push({ type: "paragraph", lines: this.#paragraph });
    this.#paragraph = null;
  }

  #endTable(): void {
    if (this.#overflow.length) this.#blocks.push({ type: "paragraph", lines: this.#overflow });
    this.#overflow = [];
    this.#table = null;
  }

  #endAll(): void {
    this.#endParagraph();
    this.#endTable();
    if (this.#quote) this.#blocks.push({ type: "blockquote", lines: this.#quote });
    const list = this.#list;
    if (list) this.#blocks.push({ type: "list", ordered: list.ordered, start: list.start, items: list.items });
    this.#quote = null;
    this.#list = null;
  }

  add(line: string): void {
    const trimmed = line.trim();
    switch (this.#reader.read(line)) {
      case "formula-line":
        this.#math!.push(line);
        if (!this.#reader.formula) {
          const source = this.#math!.join("\n").trim();
          this.#blocks.push({ type: "math", tex: source.slice(2, source.length - 2).trim() });
          this.#math = null;
        }
        break;
      case "quote":
        if (!this.#quote) this.#endAll();
        this.#quote = this.#quote ?? [];
        this.#quote.push(trimmed.replace(/^>[ ]?/, ""));
        break;
      case "blank":
        this.#endParagraph();
        this.#endTable();
        if (this.#quote) {
          this.#blocks.push({ type: "blockquote", lines: this.#quote });
          this.#quote = null;
        }
        break;
      case "row": {
        const open = this.#table!;
        const columns = open.header.length;
        if (!this.#overflow.length && open.rows.length < Math.min(TABLE_ROWS, Math.floor(TABLE_CELLS / columns) - 1)) {
          open.rows.push(fitRow(splitCells(line), columns));
        } else {
          this.#overflow.push(trimmed);
        }
        break;
      }
      case "header":
        this.#paragraph!.pop();
        if (!this.#paragraph!.length) this.#paragraph = null;
        this.#endAll();
        this.#table = { type: "table", align: this.#reader.table!.align, header: this.#reader.table!.header, rows: [] };
        this.#blocks.push(this.#table);
        break;
      case "formula-opener":
        this.#endAll();
        this.#math = [line];
        break;
      case "formula":
        this.#endAll();
        this.#blocks.push({ type: "math", tex: formulaOpener(trimmed)!.tex! });
        break;
      case "rule":
        this.#endAll();
        this.#blocks.push({ type: "rule" });
        break;
      case "heading": {
        const heading = HEADING.exec(line)!;
        this.#endAll();
        this.#blocks.push({ type: "heading", level: heading[1].length, text: heading[2] });
        break;
      }
      case "item": {
        const bullet = BULLET.exec(line);
        const numbered = bullet ? null : NUMBERED.exec(line)!;
        const indent = indentOf((bullet ?? numbered)![1]);
        const ordered = numbered !== null;
        const itemText = bullet ? bullet[2] : numbered![3];
        let list = this.#list;
        if (list && indent > list.indents[0]) {
          while (list.indents.length > 1 && list.indents[list.indents.length - 1] > indent) list.indents.pop();
          if (indent > list.indents[list.indents.length - 1]) list.indents.push(indent);
        } else if (!list || list.ordered !== ordered || indent < list.indents[0]) {
          this.#endAll();
          const start = numbered ? Number(numbered[2]) : undefined;
          list = this.#list = { type: "list", ordered, start: start !== undefined && start !== 1 ? start : undefined, items: [], indents: [indent] };
        } else {
          list.indents = [list.indents[0]];
        }
        this.#endParagraph();
        list.items.push({ text: itemText, depth: Math.min(list.indents.length, NESTING_DEPTH) - 1, ordered });
        break;
      }
      case "continuation":
        this.#list!.items[this.#list!.items.length - 1].text += `\n${trimmed}`;
        break;
      case "paragraph":
        if (!this.#paragraph) this.#endAll();
        this.#paragraph = this.#paragraph ?? [];
        this.#paragraph.push(trimmed);
        break;
    }
  }

  /** The blocks, those left open ended. */
  end(): Block[] {
    // An unclosed math block is plain paragraph text, its opening delimiter included.
    if (this.#math) {
      this.#endAll();
      this.#blocks.push({ type: "paragraph", lines: this.#math.map((line) => line.trim()) });
      this.#math = null;
    }
    this.#endAll();
    return this.#blocks;
  }
}

function parseTextBlocks(text: string, blocks: Block[]): void {
  const reader = new TextBlocks(blocks);
  for (const line of text.split("\n")) reader.add(line);
  reader.end();
}

/** The formatted questions of the known numbered questions, by their first line. */
function numberedQuestions(knownQuestions?: string[] | null): Map<string, string> {
  const numbered = new Map<string, string>();
  for (const question of knownQuestions ?? []) {
    const first = question.split("\n")[0].trim();
    if (/^\d+[.)] /.test(first)) numbered.set(first, formatQuestionMarkdown(first));
  }
  return numbered;
}

/** The blocks of an answer text; lines equal to a known numbered question's first line become that question. */
export function parseBlocks(text: string, knownQuestions?: string[] | null): Block[] {
  const numbered = numberedQuestions(knownQuestions);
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

/** Reads a growing answer a line at a time by the rules of the whole-text grammar: the code
 * clean-up's, and the block grammar's for the text between blocks of code. */
class SectionScan {
  readonly #code = new CodeReader(true);
  #text = new TextReader();
  /** The line the open fence opened at. */
  fenceAt = -1;
  /** Whether the last line read closed a fence. */
  closedFence = false;

  constructor(private readonly numbered: Map<string, string>) {}

  /** A scan inside `fence`, opened at line `at`: what a scan is after reading the lines up to a line
   * inside a fence, whatever they were (in a fence no line looks at the lines after it). */
  static inFence(numbered: Map<string, string>, fence: Fence, at: number): SectionScan {
    const scan = new SectionScan(numbered);
    scan.#code.fence = fence;
    scan.fenceAt = at;
    return scan;
  }

  read(lines: string[], i: number): void {
    const fenced = this.#code.fence !== null;
    const kind = this.#code.read(lines, i);
    this.closedFence = fenced && !this.#code.fence;
    if (kind === "text") {
      const line = lines[i];
      const question = this.numbered.size ? this.numbered.get(line.trim()) : undefined;
      if (question === undefined) this.#text.read(line);
      else for (const part of question.split("\n")) this.#text.read(part);
    } else if (kind !== "fenced" && kind !== "code") {
      // A block of code starts: the text after it is read afresh.
      this.#text = new TextReader();
      if (kind === "fence-opener") this.fenceAt = i;
    }
  }

  get fence(): Fence | null {
    return this.#code.fence;
  }

  /** Whether no fence or block of code is open: the lines read next are read without looking at
   * the lines after them when they are text. */
  get readsCodeLess(): boolean {
    return !this.#code.fence && this.#code.language === null;
  }

  /** Whether no fence, block of code or formula is open. */
  get closed(): boolean {
    return !this.#code.fence && this.#code.language === null && !this.#text.formula;
  }
}

/** Whether a new section may start at line `i`: after a blank line that closes everything before
 * it, with a whole line (not the last, which may still grow) that continues nothing: unindented,
 * no list item, no code. Or right after the closer of a fence: after it the code clean-up and the
 * block grammar both start afresh, and no line before the closer looks past it. */
function startsSection(scan: SectionScan, lines: string[], i: number): boolean {
  if (i === 0) return false;
  if (scan.closedFence) return true;
  if (i >= lines.length - 1 || lines[i - 1].trim() !== "" || !scan.closed) return false;
  const line = lines[i];
  return /^\S/.test(line) && !BULLET.test(line) && !NUMBERED.test(line) && !looksLikeCode(line);
}

/** The tail section while a fence opened in it is still open: its whole lines, the blocks before
 * the fence, and the code the fence holds so far. Each call reads and parses only the lines that
 * arrived after it. */
interface OpenFence {
  fence: Fence;
  /** The whole lines of the tail (the last line, which may still grow, not among them). */
  lines: string[];
  /** Characters of the tail in `lines`, their line feeds included. */
  length: number;
  /** The blocks before the fence and the fence's code block with no lines yet; null when the tail
   * does not parse in these two parts and is parsed whole. */
  blocks: Block[] | null;
  /** The code lines read so far, indentation up to the opener's taken off. */
  code: string[];
  /** Their text. */
  text: string;
  /** For an opener indented past three spaces, which is text until its closer arrives: the blocks
   * of the tail's whole lines, read so far, while each of them is text to the code clean-up
   * whatever lines come after it; else null, and the tail is parsed whole. */
  textBlocks: TextBlocks | null;
}

/** Whether a line is text to the code clean-up whatever lines come after it: no fence opener, no
 * language name, no block of code on one line. */
function readsAsText(line: string): boolean {
  return !fenceOpener(line) && !isKnownLanguage(unwrapBold(line).trim()) && new CodeReader().read([line], 0) === "text";
}

/** Whether the last line of a text, which has no line after it, is text to the code clean-up: as
 * `readsAsText`, but a language name is text there (only a line of code after it makes it one). */
function lastReadsAsText(line: string): boolean {
  return !fenceOpener(line) && new CodeReader().read([line], 0) === "text";
}

/** Reads a line of text into `blocks`, a known numbered question as its formatted lines. */
function readText(blocks: TextBlocks, line: string, numbered: Map<string, string>): void {
  const question = numbered.size ? numbered.get(line.trim()) : undefined;
  if (question === undefined) blocks.add(line);
  else for (const part of question.split("\n")) blocks.add(part);
}

/** The texts of code blocks' lines that a growing answer built as the lines arrived. */
const codeTexts = new WeakMap<readonly string[], string>();

/** The text of a code block's lines. The open block of a growing answer has it at no cost: it was
 * built a piece at a time as its lines arrived, and is not joined again. */
export function codeText(lines: readonly string[]): string {
  let text = codeTexts.get(lines);
  if (text === undefined) {
    text = lines.join("\n");
    codeTexts.set(lines, text);
  }
  return text;
}

/** A copy of `text` that does not keep the string it was cut from alive: the lines kept while a
 * fence is open would otherwise keep every text of the answer they were cut from. */
function detached(text: string): string {
  return ` ${text}`.slice(1);
}

/** Whether `text` starts with the first `length` characters of `last` (compared whole, as strings
 * are, rather than a character at a time as `startsWith` does). */
function continuesWith(text: string, last: string, length: number): boolean {
  return text.length >= length && text.slice(0, length) === last.slice(0, length);
}

/** The blocks of a growing answer, kept between calls: text that settled (whole sections before the
 * last) is parsed once, and each call parses only what arrived after it; an open fence at the end
 * gains its new lines without the section being read or parsed again. A text that does not
 * continue the last one is parsed afresh. */
/** A long tail with no fence, all of whose whole lines are text to the code clean-up whatever
 * lines come after them (no fence opener, language name or block of code on one line): its blocks
 * and the scan are built a line at a time, and each call reads on from the first new line instead
 * of reading and parsing the whole tail again (a list or a paragraph of many thousand lines that
 * streams in without a blank line). */
interface TextRun {
  scan: SectionScan;
  blocks: TextBlocks;
  /** Characters of the tail's whole lines read, their line feeds included. */
  length: number;
  /** The last whole line read: whether a section starts at the next depends on it. */
  previous: string;
}

/** How long a tail grows before it is read on a line at a time rather than parsed whole. */
export const TEXT_RUN_FROM = 2048;

export class GrowingBlocks {
  readonly #parse: typeof parseBlocks;
  readonly #runFrom: number;
  #questions = "";
  #text = "";
  #settled: Section[] = [];
  #settledLength = 0;
  #tail: Section | null = null;
  #open: OpenFence | null = null;
  #run: TextRun | null = null;
  /** Where the tail starts that cannot be read a line at a time (it holds a line that is not text). */
  #noRunAt = -1;

  constructor(parse: typeof parseBlocks = parseBlocks, runFrom = TEXT_RUN_FROM) {
    this.#parse = parse;
    this.#runFrom = runFrom;
  }

  /** The sections of `answer`, those already settled the same objects as before. */
  sections(answer: string, knownQuestions?: string[] | null): Section[] {
    // A carriage return before a line feed, or alone, ends a line as a line feed does.
    const text = answer.includes("\r") ? answer.replace(/\r\n?/g, "\n") : answer;
    const questions = (knownQuestions ?? []).join("\u0000");
    const continues = questions === this.#questions && continuesWith(text, this.#text, this.#settledLength);
    if (!continues) {
      this.#settled = [];
      this.#settledLength = 0;
      this.#tail = null;
      this.#open = null;
    }
    const read = this.#open ? this.#settledLength + this.#open.length : 0;
    if (this.#open && !continuesWith(text, this.#text, read)) this.#open = null;
    if (!continues || (this.#run && !continuesWith(text, this.#text, this.#settledLength + this.#run.length))) this.#run = null;
    if (!continues) this.#noRunAt = -1;
    this.#questions = questions;
    this.#text = text;
    if (this.#tail?.text === text.slice(this.#settledLength)) return [...this.#settled, this.#tail];

    const numbered = numberedQuestions(knownQuestions);
    if (this.#run) {
      const sections = this.#readOn(text, knownQuestions, numbered);
      if (sections) return sections;
    }
    const open = this.#open;
    let lines: string[];
    let from = 0;
    let scan: SectionScan;
    if (open) {
      // Every whole line up to here was read inside the fence: read on from the first new one.
      lines = open.lines;
      from = lines.length;
      for (const line of detached(text.slice(read)).split("\n")) lines.push(line);
      scan = SectionScan.inFence(numbered, open.fence, -1);
    } else {
      lines = text.slice(this.#settledLength).split("\n");
      scan = new SectionScan(numbered);
    }
    let start = 0;
    // The last line may still grow: it is looked at but not read.
    for (let i = from; i < lines.length; i++) {
      if (i > start && startsSection(scan, lines, i)) {
        const section = lines.slice(start, i).join("\n");
        this.#settled.push({ text: section, blocks: this.#parse(section, knownQuestions) });
        this.#settledLength += section.length + 1;
        start = i;
        // Settled text is never read again, so the scan restarts from its closed state.
        scan = new SectionScan(numbered);
        this.#open = null;
      }
      if (i < lines.length - 1) scan.read(lines, i);
    }
    const last = lines[lines.length - 1];
    const tail = text.slice(this.#settledLength);
    const fence = scan.fence;
    if (!fence) {
      this.#open = null;
      const long = lines.length - start > 1 && tail.length - last.length >= this.#runFrom && this.#noRunAt !== this.#settledLength;
      if (long && this.#startRun(scan, start === 0 ? lines : lines.slice(start), numbered)) return this.#runSections(tail, last, knownQuestions, numbered);
      this.#tail = { text: tail, blocks: this.#parse(tail, knownQuestions) };
      return [...this.#settled, this.#tail];
    }

    const whole = start === 0 ? lines : lines.slice(start);
    whole.pop();
    let state = this.#open;
    if (!state) {
      const at = scan.fenceAt - start;
      // A deeply indented opener opens a fence only once its closer arrives: until then it is text,
      // and the tail is read on as text a line at a time where it can be (see `textBlocks`).
      let blocks: Block[] | null = null;
      if (fence.indent <= 3) {
        blocks = this.#parse(whole.slice(0, at + 1).join("\n"), knownQuestions);
        const code = blocks[blocks.length - 1] as Block | undefined;
        if (code?.type !== "code" || code.lines.length) blocks = null;
      }
      const strip = new RegExp(`^ {0,${fence.indent}}`);
      const code = whole.slice(at + 1).map((line) => line.replace(strip, ""));
      let textBlocks: TextBlocks | null = null;
      if (fence.indent > 3 && whole.every((line, i) => i === at || readsAsText(line))) {
        textBlocks = new TextBlocks();
        for (const line of whole) readText(textBlocks, line, numbered);
      }
      state = { fence, lines: whole, length: 0, blocks, code, text: code.join("\n"), textBlocks };
      for (const line of whole) state.length += line.length + 1;
    } else {
      const strip = new RegExp(`^ {0,${fence.indent}}`);
      const added: string[] = [];
      for (let i = from; i < whole.length; i++) {
        added.push(whole[i].replace(strip, ""));
        state.length += whole[i].length + 1;
        if (state.textBlocks && !readsAsText(whole[i])) state.textBlocks = null;
        if (state.textBlocks) readText(state.textBlocks, whole[i], numbered);
      }
      if (added.length) state.text = state.code.length ? `${state.text}\n${added.join("\n")}` : added.join("\n");
      for (const line of added) state.code.push(line);
    }
    this.#open = state;
    if (!state.blocks) return this.#textTail(tail, last, state.textBlocks && readsAsText(last) ? state.textBlocks : null, knownQuestions, numbered);
    const before = state.blocks.slice(0, -1);
    const language = (state.blocks[state.blocks.length - 1] as Extract<Block, { type: "code" }>).language;
    // One copy of the lines for the block, the last line in it (pushed, it would be copied again).
    let code: string[];
    let codeSoFar = state.text;
    if (closes(last, fence)) {
      code = state.code.slice();
    } else {
      const line = last.replace(new RegExp(`^ {0,${fence.indent}}`), "");
      codeSoFar = state.code.length ? `${codeSoFar}\n${line}` : line;
      code = state.code.concat(line);
    }
    codeTexts.set(code, codeSoFar);
    this.#tail = { text: tail, blocks: [...before, { type: "code", language, lines: code }] };
    return [...this.#settled, this.#tail];
  }

  /** Starts reading the tail on a line at a time, from `scan` after its whole `lines` (the last
   * one not among them), when every one of them is text whatever follows; says whether it did. */
  #startRun(scan: SectionScan, lines: string[], numbered: Map<string, string>): boolean {
    const blocks = new TextBlocks();
    let length = 0;
    for (let i = 0; i < lines.length - 1; i++) {
      if (!readsAsText(lines[i])) {
        this.#noRunAt = this.#settledLength;
        return false;
      }
      readText(blocks, lines[i], numbered);
      length += lines[i].length + 1;
    }
    if (!scan.readsCodeLess) {
      this.#noRunAt = this.#settledLength;
      return false;
    }
    this.#run = { scan, blocks, length, previous: lines[lines.length - 2] };
    return true;
  }

  /** The sections with the tail read on a line at a time: the run's blocks with the last line. */
  #runSections(tail: string, last: string, knownQuestions: string[] | null | undefined, numbered: Map<string, string>): Section[] {
    return this.#textTail(tail, last, lastReadsAsText(last) ? this.#run!.blocks : null, knownQuestions, numbered);
  }

  /** The sections with a tail of text: the blocks of its whole lines read so far (`read`, left as
   * they are) with its last line, or, without them, the tail parsed whole. */
  #textTail(tail: string, last: string, read: TextBlocks | null, knownQuestions: string[] | null | undefined, numbered: Map<string, string>): Section[] {
    let blocks: Block[];
    if (read) {
      const reader = read.copy();
      readText(reader, last, numbered);
      blocks = reader.end();
    } else {
      blocks = this.#parse(tail, knownQuestions);
    }
    this.#tail = { text: tail, blocks };
    return [...this.#settled, this.#tail];
  }

  /** The sections when the tail is read on a line at a time: its new whole lines read into the run,
   * and the blocks of the run with the last line. Null (and the run given up) when a new line is
   * not text or a section starts: the tail is then read whole as it was before the run. */
  #readOn(text: string, knownQuestions: string[] | null | undefined, numbered: Map<string, string>): Section[] | null {
    const run = this.#run!;
    const base = this.#settledLength;
    const added = text.slice(base + run.length).split("\n");
    const last = added[added.length - 1];
    for (let k = 0; k < added.length - 1; k++) {
      const line = added[k];
      if (!readsAsText(line) || startsSection(run.scan, [run.previous, line, ""], 1)) {
        this.#run = null;
        return null;
      }
      run.scan.read(added, k);
      readText(run.blocks, line, numbered);
      run.length += line.length + 1;
      run.previous = line;
    }
    return this.#runSections(text.slice(base), last, knownQuestions, numbered);
  }
}

// ---- Bounds met while rendering

/** The blocks of a quote's lines at nesting `depth` (1 for a quote of the answer itself); at the
 * deepest level the quotes in it show in it, their markers dropped. */
export function quoteBlocks(lines: string[], depth: number): Block[] {
  return parseBlocks((depth < NESTING_DEPTH ? lines : lines.map(withoutQuoteMarkers)).join("\n"));
}

/** The line without the quote markers it starts with. */
function withoutQuoteMarkers(line: string): string {
  let at = 0;
  for (;;) {
    let p = at;
    let columns = 0;
    for (; line[p] === " " || line[p] === "\t"; p++) columns += line[p] === "\t" ? 4 : 1;
    if (columns >= 4 || line[p] !== ">") return line.slice(at);
    at = line[p + 1] === " " ? p + 2 : p + 1;
  }
}

/** A table as far as `cells` more cells of the answer allow (its header, then whole rows), and the
 * rows beyond them (with the header when not even that fits) as lines of text. */
export function fitTable(table: Table, cells: number): { table: Table | null; rest: string | null; cells: number } {
  const columns = table.header.length;
  const rows = Math.min(table.rows.length, Math.floor(cells / columns) - 1);
  if (rows === table.rows.length) return { table, rest: null, cells: (rows + 1) * columns };
  const text = (row: string[]) => row.join(" | ");
  if (rows < 0) return { table: null, rest: [table.header, ...table.rows].map(text).join("\n"), cells: 0 };
  return { table: { ...table, rows: table.rows.slice(0, rows) }, rest: table.rows.slice(rows).map(text).join("\n"), cells: (rows + 1) * columns };
}
