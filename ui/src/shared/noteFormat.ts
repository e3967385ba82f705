// The note document that answers are stored in: bold question lines, option lines and fenced code.
// Model output is cleaned up before it is stored (and again before it is parsed), questions with
// lettered choices are recognised, and a stored section is split back into question/answer blocks.

export interface QuizOption {
  id: string;
  text: string;
}

export interface Quiz {
  options: QuizOption[];
  selectedOptionIds: string[];
}

export interface Task {
  question: string;
  title: string;
  answer: string;
  quiz?: Quiz | null;
}

export interface LetteredQuestion {
  stem: string;
  choices: string[];
}

export interface AnswerBlock {
  start: number;
  end: number;
  question: string;
  answer: string;
  text: string;
}

const KNOWN_LANGUAGES = new Set([
  "bash", "c", "c#", "c++", "cpp", "cs", "css", "go", "html", "java", "javascript", "js", "json", "jsx",
  "kotlin", "py", "python", "rs", "rust", "sh", "sql", "swift", "ts", "tsx", "typescript",
]);

export function isKnownLanguage(name: string): boolean {
  return KNOWN_LANGUAGES.has(name.toLowerCase());
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

/** An option as the note writes it: "id. text", whitespace collapsed. */
export function optionLine(option: QuizOption): string {
  return `${option.id}. ${collapse(option.text)}`;
}

// ---- Questions with lettered choices

const MARKER = /(^|\s)((?:[-*] )?([A-H])[.):])(?=\s)/g;

export function recognizeLetteredQuestion(text: string): LetteredQuestion | null {
  const source = text.replace(/[\u200B\u2060\uFEFF]/g, " ");
  const markers: { start: number; end: number; letter: string }[] = [];
  for (const match of source.matchAll(MARKER)) {
    const letter = match[3];
    if (letter.charCodeAt(0) !== 65 + markers.length) continue;
    const start = match.index + match[1].length;
    markers.push({ start, end: start + match[2].length, letter });
  }
  if (markers.length < 2) return null;
  const stem = source.slice(0, markers[0].start).trim();
  if (!stem) return null;
  const choices: string[] = [];
  for (let i = 0; i < markers.length; i++) {
    const body = source.slice(markers[i].end, i + 1 < markers.length ? markers[i + 1].start : source.length).trim();
    if (!body) return null;
    choices.push(`${markers[i].letter}. ${body}`);
  }
  return { stem, choices };
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** The question with the quiz's option lines (or its lettered choices) taken off its end. */
export function questionWithoutOptions(question: string, quiz: Quiz | null | undefined): string {
  const options = quiz?.options ?? [];
  if (options.length === 0) return question;
  const lines = question.split("\n");
  const matchesOption = (line: string, option: QuizOption) => {
    const bare = line.trim().replace(/^[-*] /, "");
    const id = escapeRegExp(option.id);
    const match = new RegExp(`^(?:${id}[.):]|\\(${id}\\))\\s+([\\s\\S]*)$`).exec(bare);
    return match !== null && collapse(match[1]) === collapse(option.text);
  };
  let end = lines.length;
  let dropped = false;
  for (;;) {
    const start = end - options.length;
    if (start < 0 || !options.every((option, k) => matchesOption(lines[start + k], option))) break;
    end = start;
    while (end > 0 && lines[end - 1].trim() === "") end--;
    dropped = true;
  }
  const rest = lines.slice(0, end).join("\n");
  if (dropped && rest.trim()) return rest;
  const lettered = recognizeLetteredQuestion(question);
  const optionLines = options.map(optionLine);
  if (lettered && lettered.choices.length === optionLines.length && lettered.choices.every((c, k) => c === optionLines[k])) {
    return lettered.stem;
  }
  return question;
}

/** The question of a task as the question lists keep it. */
export function taskQuestionText(task: Task): string {
  const question = questionWithoutOptions(task.question || task.title, task.quiz);
  const options = task.quiz?.options ?? [];
  return options.length ? `${question}\n\n${options.map(optionLine).join("\n")}` : question;
}

/** Positions of the quiz's selected options among the displayed choices, or none when they differ. */
export function selectedChoices(quiz: Quiz | null | undefined, choices: string[]): number[] {
  if (!quiz || quiz.options.length !== choices.length) return [];
  if (!quiz.options.every((option, k) => optionLine(option) === choices[k])) return [];
  const ids = quiz.options.map((option) => option.id);
  if (new Set(ids).size !== ids.length) return [];
  const selected = quiz.selectedOptionIds;
  if (new Set(selected).size !== selected.length || !selected.every((id) => ids.includes(id))) return [];
  return selected.map((id) => ids.indexOf(id));
}

// ---- Code clean-up

export interface Fence {
  indent: number;
  char: string;
  count: number;
  language: string;
}

/** The fence a line opens, whatever follows it. */
export function fenceOpener(line: string): Fence | null {
  const match = /^( {0,8})(`{3,}|~{3,})(.*)$/.exec(line);
  if (!match) return null;
  const info = match[3];
  if (match[2][0] === "`" && info.includes("`")) return null;
  return { indent: match[1].length, char: match[2][0], count: match[2].length, language: info.trim().split(/\s+/)[0] ?? "" };
}

export function closes(line: string, fence: Fence): boolean {
  const match = /^ {0,8}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return match !== null && match[1][0] === fence.char && match[1].length >= fence.count;
}

/** For each line, the widest closer of each fence character among the lines from it to the end,
 * worked out once per text (when a deeply indented opener first asks), so that asking for a closer
 * after a line costs the same however many openers ask. */
class LaterClosers {
  #backticks: Int32Array | null = null;
  #tildes: Int32Array | null = null;

  constructor(private readonly lines: string[]) {}

  /** Whether a line after line `i` closes `fence`. */
  after(i: number, fence: Fence): boolean {
    if (!this.#backticks) this.#measure();
    const widest = fence.char === "`" ? this.#backticks! : this.#tildes!;
    return widest[i + 1] >= fence.count;
  }

  #measure(): void {
    const n = this.lines.length;
    const backticks = new Int32Array(n + 1);
    const tildes = new Int32Array(n + 1);
    for (let i = n - 1; i >= 0; i--) {
      backticks[i] = backticks[i + 1];
      tildes[i] = tildes[i + 1];
      const match = /^ {0,8}(`{3,}|~{3,})[ \t]*$/.exec(this.lines[i]);
      if (!match) continue;
      const widest = match[1][0] === "`" ? backticks : tildes;
      widest[i] = Math.max(widest[i], match[1].length);
    }
    this.#backticks = backticks;
    this.#tildes = tildes;
  }
}

/** The opener at `i` when it opens a fence: deeply indented openers only with a closer after them. */
function openerAt(lines: string[], i: number, closers: LaterClosers): Fence | null {
  const fence = fenceOpener(lines[i]);
  if (!fence) return null;
  if (fence.indent > 3 && !closers.after(i, fence)) return null;
  return fence;
}

export const unwrapBold = (line: string) => line.replace(/^(\s*)\*\*(.*)\*\*(\s*)$/, "$1$2$3");

const CODE_STARTS: RegExp[] = [
  /^(?:(?:export|default|async|abstract|pub)\s+)*(?:function|class|interface|enum|struct|trait|impl|type|const|let|var)\b/,
  /^(?:def|fn|func)\s/,
  /^import\s/,
  /^from\s+\S+\s+import\s/,
  /^(?:package|using)\s.*;$/,
  /^#include\b/,
  /^#!/,
  /^\/[/*]/,
  /^@[A-Za-z_]\w*/,
  /^(?:if|for|while|switch|catch)\s*\(/,
  /^for\s+\w+\s+in\b/,
  /^return\b.*;$/,
  /^(?:SELECT|INSERT|UPDATE|DELETE|CREATE|ALTER|WITH) /,
  /^<\/?[A-Za-z][\w-]*(?:\s[^>]*)?\/?>/,
  /^(?:npm|pnpm|yarn|npx|git|cd|echo|curl|sudo|pip|cargo|go) /,
  /^[{}[\]]/,
  /[\w$\]>)]\s*\([^()]*\)\s*[;{]?$/,
  /^[\w$.[\]'"]+\s*(?:[-+*/%|&^]?=(?!=)|=>)/,
  /\)\s*=>/,
];

/** Whether a line reads as a line of program code rather than prose. */
export function looksLikeCode(line: string): boolean {
  const text = unwrapBold(line).trim();
  if (!text || /^(?:[-+*] |\d+[.)] )/.test(text)) return false;
  return CODE_STARTS.some((pattern) => pattern.test(text));
}

function fenceFor(code: string[]): string {
  let longest = 0;
  for (const line of code) for (const run of line.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  return "`".repeat(Math.max(3, longest + 1));
}

const ONE_LINE_BLOCK = /^ {0,3}(`+)([^\s`]+)[ \t]+(.*?[^`\s])[ \t]*\1[ \t]*$/;
const FENCE_LIKE = /^ {0,8}(`{3,}|~{3,})/;
const INDENTED = /^(?:\t| {2,})/;

/** What a line of model text is to the code clean-up. */
export type CodeLine =
  /** Opens a fence of the text. */
  | "fence-opener"
  /** Inside a fence, its closer included. */
  | "fenced"
  /** A whole block of code in a known language on one line, between backticks. */
  | "one-line-code"
  /** A known language's name that starts a block of code on the next line. */
  | "language"
  /** A line of the block of code after a language name. */
  | "code"
  | "text";

/** Reads model text a line at a time as the code clean-up does, keeping what the lines read so far
 * leave open: a fence, or a block of code after a language name. Where the rules look at later
 * lines it looks at the lines it is given. A `growing` text may still go on: there a fence opener
 * indented past three spaces opens a fence at once, since a closer may yet arrive (until it does,
 * the text after the opener stays open). */
export class CodeReader {
  fence: Fence | null = null;
  /** The language of the open block of code after a language name. */
  language: string | null = null;
  /** The first line after the run of blank lines last looked past inside a block of code. */
  #blankRunEnd = -1;
  #closers: LaterClosers | null = null;
  #closersOf: string[] | null = null;

  constructor(readonly growing = false) {}

  read(lines: string[], i: number): CodeLine {
    const line = lines[i];
    if (this.fence) {
      if (closes(line, this.fence)) this.fence = null;
      return "fenced";
    }
    if (this.language !== null) {
      if (this.#codeGoesOn(lines, i)) return "code";
      this.language = null;
    }
    const fence = this.growing ? fenceOpener(line) : openerAt(lines, i, this.#closersFor(lines));
    if (fence) {
      this.fence = fence;
      return "fence-opener";
    }
    const oneLine = ONE_LINE_BLOCK.exec(line);
    if (oneLine && isKnownLanguage(oneLine[2])) return "one-line-code";
    const name = unwrapBold(line).trim();
    if (isKnownLanguage(name) && i + 1 < lines.length && looksLikeCode(lines[i + 1])) {
      this.language = name.toLowerCase();
      return "language";
    }
    return "text";
  }

  #closersFor(lines: string[]): LaterClosers {
    if (this.#closersOf !== lines) {
      this.#closers = new LaterClosers(lines);
      this.#closersOf = lines;
    }
    return this.#closers!;
  }

  /** Whether the block of code after a language name takes line `i`: it ends at a fence or
   * fence-like line, and at a blank line unless the next line that is not blank looks like code or
   * is indented. */
  #codeGoesOn(lines: string[], i: number): boolean {
    const line = lines[i];
    if (fenceOpener(line) || FENCE_LIKE.test(line)) return false;
    if (line.trim() !== "") return true;
    if (i >= this.#blankRunEnd) {
      let k = i;
      while (k < lines.length && lines[k].trim() === "") k++;
      this.#blankRunEnd = k;
    }
    const next = lines[this.#blankRunEnd] as string | undefined;
    return next !== undefined && (looksLikeCode(next) || INDENTED.test(next));
  }
}

/** Model text with its code put into closed fences (see the note format above). */
export function cleanUpCode(text: string): string {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const reader = new CodeReader();
  const out: string[] = [];
  let block: { language: string; code: string[] } | null = null;
  const endBlock = () => {
    if (!block) return;
    const { language, code } = block;
    while (code.length && code[code.length - 1].trim() === "") code.pop();
    const marks = fenceFor(code);
    out.push(marks + language, ...code, marks);
    block = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const kind = reader.read(lines, i);
    if (kind === "code") {
      block!.code.push(unwrapBold(line));
      continue;
    }
    endBlock();
    if (kind === "one-line-code") {
      const [, , language, code] = ONE_LINE_BLOCK.exec(line)!;
      const marks = fenceFor([code]);
      out.push(marks + language, code, marks);
    } else if (kind === "language") {
      block = { language: reader.language!, code: [] };
    } else {
      out.push(line);
    }
  }
  endBlock();
  if (reader.fence) out.push(reader.fence.char.repeat(reader.fence.count));
  return out.join("\n");
}

export type TextPart = { kind: "text"; text: string } | { kind: "code"; language: string; lines: string[] };

/** Cleaned text split into text and fenced code; code loses up to its opener's indentation. */
export function splitCodeParts(cleaned: string): TextPart[] {
  const lines = cleaned.split("\n");
  const parts: TextPart[] = [];
  let text: string[] = [];
  const flush = () => {
    if (text.length) parts.push({ kind: "text", text: text.join("\n") });
    text = [];
  };
  const closers = new LaterClosers(lines);
  let i = 0;
  while (i < lines.length) {
    const fence = openerAt(lines, i, closers);
    if (!fence) {
      text.push(lines[i++]);
      continue;
    }
    flush();
    const code: string[] = [];
    const strip = new RegExp(`^ {0,${fence.indent}}`);
    for (i++; i < lines.length && !closes(lines[i], fence); i++) code.push(lines[i].replace(strip, ""));
    i++;
    parts.push({ kind: "code", language: fence.language, lines: code });
  }
  flush();
  return parts;
}

function fenced(language: string, code: string[]): string {
  const marks = fenceFor(code);
  return [marks + language, ...code, marks].join("\n");
}

// ---- Questions as markdown

/** Every "*" outside code spans as "∗", so that a bold question line stays one bold span. */
export function starsOutsideCode(line: string): string {
  return line.replace(/(`+)[\s\S]*?\1|\*/g, (match) => (match === "*" ? "\u2217" : match));
}

const LIST_ITEM = /^(?:[-+] |\d+[.)] )/;

/** A question as the note writes it: bold lines, lettered choices as a list, code re-fenced. */
export function formatQuestionMarkdown(question: string): string {
  const chunks = splitCodeParts(cleanUpCode(question)).map((part) => {
    if (part.kind === "code") return part;
    const lettered = recognizeLetteredQuestion(part.text);
    return { kind: "text" as const, text: lettered ? `${lettered.stem}\n\n${lettered.choices.map((c) => `- ${c}`).join("\n")}` : part.text };
  });
  let first = true;
  return chunks
    .map((part) => {
      if (part.kind === "code") {
        first = false;
        return fenced(part.language, part.lines);
      }
      return part.text
        .split("\n")
        .map((raw) => {
          const line = starsOutsideCode(raw.trim().replace(/^\* /, "- "));
          if (!line) return line;
          const isFirst = first;
          first = false;
          return LIST_ITEM.test(line) && !isFirst ? line : `**${line}**`;
        })
        .join("\n");
    })
    .join("\n");
}

/** Model text ready to store: code cleaned up and every fence closed. */
export function cleanAnswer(answer: string): string {
  return cleanUpCode(answer);
}

/** The note document of a task list. */
export function formatNoteDocument(tasks: Task[]): string {
  return tasks
    .map((task, index) => {
      const source = questionWithoutOptions(task.question, task.quiz) || task.title || `Task ${index + 1}`;
      const options = task.quiz?.options ?? [];
      const quiz = options.length ? `\n\n${options.map((o) => `- ${optionLine(o)}`).join("\n")}` : "";
      return `${formatQuestionMarkdown(source)}${quiz}\n\n${cleanAnswer(task.answer)}`;
    })
    .join("\n\n");
}

// ---- Sections as question/answer blocks

/** Line start offsets of lines outside fenced code. */
function linesOutsideCode(text: string): { start: number; line: string }[] {
  const lines = text.split("\n");
  const result: { start: number; line: string }[] = [];
  let offset = 0;
  const closers = new LaterClosers(lines);
  let fence: Fence | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      if (closes(line, fence)) fence = null;
    } else if ((fence = openerAt(lines, i, closers)) === null) {
      result.push({ start: offset, line });
    }
    offset += line.length + 1;
  }
  return result;
}


/** A section split into its question/answer blocks, by its known questions or by its bold lines. */
export function splitAnswerBlocks(text: string, knownQuestions?: string[] | null): AnswerBlock[] {
  const starts: { start: number; question: string; length: number }[] = [];
  if (knownQuestions && knownQuestions.length) {
    const outside = new Set(linesOutsideCode(text).map((entry) => entry.start));
    const insideCode = (position: number) => !outside.has(text.lastIndexOf("\n", position - 1) + 1);
    let from = 0;
    for (const question of knownQuestions) {
      const forms = [formatQuestionMarkdown(question), `**${question.trim().replace(/\*/g, "\u2217")}**`];
      for (const form of forms) {
        let at = text.indexOf(form, from);
        while (at >= 0 && insideCode(at)) at = text.indexOf(form, at + 1);
        if (at >= 0) {
          starts.push({ start: at, question: form, length: form.length });
          from = at + form.length;
          break;
        }
      }
    }
  } else {
    let current: { start: number; lines: string[]; end: number } | null = null;
    for (const { start, line } of linesOutsideCode(text)) {
      if (/^\*\*.+\*\*$/.test(line)) {
        if (current && current.end + 1 === start) {
          current.lines.push(line);
          current.end = start + line.length;
        } else {
          if (current) starts.push({ start: current.start, question: current.lines.join("\n"), length: current.end - current.start });
          current = { start, lines: [line], end: start + line.length };
        }
      } else if (current) {
        starts.push({ start: current.start, question: current.lines.join("\n"), length: current.end - current.start });
        current = null;
      }
    }
    if (current) starts.push({ start: current.start, question: current.lines.join("\n"), length: current.end - current.start });
  }
  return answerBlocksAt(text, starts, starts.length);
}

/** The first `count` blocks of a section whose questions stand at `starts` (in order; `length`: the
 * question's own text): each runs to the next question, or to the section's end. */
export function answerBlocksAt(text: string, starts: { start: number; question: string; length: number }[], count: number): AnswerBlock[] {
  return starts.slice(0, count).map((entry, k) => {
    const end = k + 1 < starts.length ? starts[k + 1].start : text.length;
    return {
      start: entry.start,
      end,
      question: entry.question,
      answer: text.slice(entry.start + entry.length, end).trim(),
      text: text.slice(entry.start, end).trim(),
    };
  });
}
