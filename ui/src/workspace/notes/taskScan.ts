// The tasks of a note section as it streams in. A section may grow to megabytes in thousands of
// pieces; splitting all of it into tasks again for every piece would make streaming quadratic. A
// `TaskScan` reads each line once, when it is whole, and keeps what the lines read leave: the open
// fence, the ranges of lines in code, and the runs of bold lines (the tasks' questions) outside
// code. It gives the tasks exactly as `splitAnswerBlocks` does for the whole text. (A fence opener
// indented past three spaces opens a fence only when a closer follows it somewhere: until one does,
// the lines after it are read as text, and read again once it arrives.)
import { answerBlocksAt, closes, fenceOpener, formatQuestionMarkdown, type AnswerBlock, type Fence } from "../answers/noteFormat";

const BOLD_LINE = /^\*\*.+\*\*$/;

/** What the lines read so far leave. */
interface ScanState {
  fence: Fence | null;
  /** Where the open fence's opener line starts. */
  openAt: number;
  /** Lines in code, their fences' opener and closer lines included: [start, end) pairs, in order. */
  code: number[];
  /** Runs of bold lines outside code: [start, end) pairs, in order. */
  runs: number[];
  /** Whether the last line read was a bold line outside code. */
  inRun: boolean;
}

/** A state as it was at a line: its fence and run, and how much its lists held then. */
interface Mark {
  fence: Fence | null;
  openAt: number;
  inRun: boolean;
  code: number;
  runs: number;
  lastRunEnd: number;
}

const freshState = (): ScanState => ({ fence: null, openAt: 0, code: [], runs: [], inRun: false });

const mark = (state: ScanState): Mark => ({
  fence: state.fence,
  openAt: state.openAt,
  inRun: state.inRun,
  code: state.code.length,
  runs: state.runs.length,
  lastRunEnd: state.runs[state.runs.length - 1] ?? 0,
});

/** The state back as it was at `at`. */
function restore(state: ScanState, at: Mark): void {
  Object.assign(state, { fence: at.fence, openAt: at.openAt, inRun: at.inRun });
  state.code.length = at.code;
  state.runs.length = at.runs;
  if (at.runs) state.runs[at.runs - 1] = at.lastRunEnd;
}

/** What the lines after the lasting ones leave: a state going on from the lasting state as it was
 * at `from`, which holds only what its own lines add (and the run it goes on with). */
interface MoreState extends ScanState {
  from: Mark;
  /** Runs of the lasting state this one holds instead: the last one, when it goes on here. */
  replaces: number;
}

function goingOn(state: ScanState, from: Mark = mark(state)): MoreState {
  const runs = from.inRun ? [state.runs[from.runs - 2], from.lastRunEnd] : [];
  return { fence: from.fence, openAt: from.openAt, inRun: from.inRun, code: [], runs, from, replaces: runs.length / 2 };
}

const CLOSER = /^ {0,8}(`{3,}|~{3,})[ \t]*$/;

/** Whether a line of `text` from `from` on (and before `to`) closes `fence`. */
function closerAfter(text: string, from: number, fence: Fence, to: number): boolean {
  const closer = new RegExp(`^ {0,8}${fence.char === "`" ? "`" : "~"}{${fence.count},}[ \\t]*$`, "m");
  return closer.test(text.slice(from, to));
}

/** The last pair among the first `length` entries of the ascending `pairs` of [start, end) whose
 * start is at most `at`, or -1. */
function pairAt(pairs: number[], length: number, at: number): number {
  let low = 0;
  let high = length / 2 - 1;
  let found = -1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (pairs[2 * middle] <= at) {
      found = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}

/** An indented fence opener read as text for want of a closer after it, and the state before it. */
interface Undecided {
  fence: Fence;
  /** Where its line starts. */
  at: number;
  before: Mark;
}

export class TaskScan {
  #text = "";
  /** Where the first line not yet read for good starts: every line before it is whole. */
  #read = 0;
  /** What the whole lines before `#read` leave. */
  #state = freshState();
  /** The indented fence openers among those lines with no closer after them yet: each opens a
   * fence once one arrives, and the lines from it on are then read again. */
  #undecided: Undecided[] = [];
  /** What the text after `#read` adds: its last line, which may still grow. */
  #more: MoreState = goingOn(this.#state);
  /** Lines read so far, each time a line is read counted. */
  linesRead = 0;

  /** Reads what `text` adds to the text of the last call; a text that does not continue it is read afresh. */
  update(text: string): void {
    if (text.length < this.#read || text.slice(0, this.#read) !== this.#text.slice(0, this.#read)) {
      this.#read = 0;
      this.#state = freshState();
      this.#undecided = [];
    }
    this.#text = text;
    const whole = text.lastIndexOf("\n") + 1;
    const state = this.#state;
    while (this.#read < whole) {
      const start = this.#read;
      const end = text.indexOf("\n", start);
      const line = text.slice(start, end);
      const reopened = this.#closedUndecided(line);
      if (reopened) {
        // A closer for an opener read as text: from that opener on, the lines read again.
        restore(state, reopened.before);
        this.#undecided = this.#undecided.slice(0, this.#undecided.indexOf(reopened));
        this.#read = reopened.at;
        continue;
      }
      const fence = state.fence ? null : fenceOpener(line);
      if (fence && fence.indent > 3 && !closerAfter(text, end + 1, fence, whole)) this.#undecided.push({ fence, at: start, before: mark(state) });
      this.#readLine(state, line, start, end, text, whole);
      this.#read = end + 1;
    }
    // The last line. When it closes an opener read as text, the text from that opener on is read
    // with it, until the line is whole.
    const last = text.slice(whole);
    const reopened = this.#closedUndecided(last);
    if (!reopened) {
      this.#more = goingOn(state);
      this.#readLine(this.#more, last, whole, text.length, text, text.length);
      return;
    }
    this.#more = goingOn(state, reopened.before);
    for (let start = reopened.at; start <= text.length; ) {
      const newline = text.indexOf("\n", start);
      const end = newline < 0 ? text.length : newline;
      this.#readLine(this.#more, text.slice(start, end), start, end, text, text.length);
      start = end + 1;
    }
  }

  /** The first opener read as text that `line` closes. */
  #closedUndecided(line: string): Undecided | undefined {
    if (!this.#undecided.length) return undefined;
    const closer = CLOSER.exec(line);
    if (!closer) return undefined;
    return this.#undecided.find(({ fence }) => fence.char === closer[1][0] && fence.count <= closer[1].length);
  }

  /** Reads a line; a fence opener indented past three spaces opens only with a closer after it, before `to`. */
  #readLine(state: ScanState, line: string, start: number, end: number, text: string, to: number): void {
    this.linesRead++;
    if (state.fence) {
      if (closes(line, state.fence)) {
        state.code.push(state.openAt, end + 1);
        state.fence = null;
      }
      state.inRun = false;
      return;
    }
    const fence = fenceOpener(line);
    if (fence && (fence.indent <= 3 || closerAfter(text, end + 1, fence, to))) {
      state.fence = fence;
      state.openAt = start;
      state.inRun = false;
      return;
    }
    if (!BOLD_LINE.test(line)) {
      state.inRun = false;
      return;
    }
    if (state.inRun) {
      state.runs[state.runs.length - 1] = end;
    } else {
      state.runs.push(start, end);
      state.inRun = true;
    }
  }

  /** Whether the line holding `position` is in code. */
  insideCode(position: number): boolean {
    const lineStart = this.#text.lastIndexOf("\n", position - 1) + 1;
    const more = this.#more;
    if (more.fence && lineStart >= more.openAt) return true;
    return [
      [this.#state.code, more.from.code],
      [more.code, more.code.length],
    ].some(([code, length]) => {
      const k = pairAt(code as number[], length as number, lineStart);
      return k >= 0 && lineStart < (code as number[])[2 * k + 1];
    });
  }

  /** How many runs of bold lines outside code the text has. */
  get runCount(): number {
    return this.#more.from.runs / 2 - this.#more.replaces + this.#more.runs.length / 2;
  }

  /** The [start, end) of run `k`. */
  run(k: number): [number, number] {
    const kept = this.#more.from.runs / 2 - this.#more.replaces;
    const runs = k < kept ? this.#state.runs : this.#more.runs;
    const at = k < kept ? k : k - kept;
    return [runs[2 * at], runs[2 * at + 1]];
  }
}

/** The first tasks of a note section and how many follow them. */
export interface TaskList {
  tasks: AnswerBlock[];
  hidden: number;
}

/** The tasks of a growing note section, kept between calls: each call reads only what the text
 * gained. Tasks start at the section's known questions or, without them, at its bold lines. */
export class SectionTasks {
  readonly #scan = new TaskScan();
  #forms = new Map<string, string[]>();

  /** The forms a question takes in the note, as `splitAnswerBlocks` looks for them. */
  #formsOf(question: string): string[] {
    let forms = this.#forms.get(question);
    if (!forms) {
      forms = [formatQuestionMarkdown(question), `**${question.trim().replace(/\*/g, "\u2217")}**`];
      this.#forms.set(question, forms);
    }
    return forms;
  }

  /** Where the first `count` known questions start in the text (fewer when some are not found). */
  #known(text: string, questions: string[], count: number): { start: number; question: string; length: number }[] {
    const starts: { start: number; question: string; length: number }[] = [];
    let from = 0;
    for (const question of questions.slice(0, count)) {
      for (const form of this.#formsOf(question)) {
        let at = text.indexOf(form, from);
        while (at >= 0 && this.#scan.insideCode(at)) at = text.indexOf(form, at + 1);
        if (at >= 0) {
          starts.push({ start: at, question: form, length: form.length });
          from = at + form.length;
          break;
        }
      }
    }
    return starts;
  }

  #bold(text: string, count: number): { start: number; question: string; length: number }[] {
    const starts: { start: number; question: string; length: number }[] = [];
    const runs = Math.min(count, this.#scan.runCount);
    for (let k = 0; k < runs; k++) {
      const [start, end] = this.#scan.run(k);
      starts.push({ start, question: text.slice(start, end), length: end - start });
    }
    return starts;
  }

  /** The part of the section holding its first `shown` tasks, and how many tasks follow it. */
  shownText(text: string, questions: string[] | null | undefined, shown: number): { text: string; hidden: number } {
    this.#scan.update(text);
    if (questions && questions.length > shown) {
      const starts = this.#known(text, questions, shown + 1);
      if (starts.length > shown) return { text: text.slice(0, starts[shown].start).trimEnd(), hidden: questions.length - shown };
    }
    if (!questions?.length || questions.length > shown) {
      const runs = this.#scan.runCount;
      if (runs > shown) return { text: text.slice(0, this.#scan.run(shown)[0]).trimEnd(), hidden: runs - shown };
    }
    return { text, hidden: 0 };
  }

  /** The first `shown` tasks of the section and how many follow them: by its known questions (the
   * questions after the shown ones count as hidden), or, without them, by its bold lines. */
  tasks(text: string, questions: string[] | null | undefined, shown: number): TaskList {
    this.#scan.update(text);
    if (questions?.length) {
      const starts = this.#known(text, questions, shown + 1);
      return { tasks: answerBlocksAt(text, starts, shown), hidden: starts.length > shown ? questions.length - shown : 0 };
    }
    const starts = this.#bold(text, shown + 1);
    return { tasks: answerBlocksAt(text, starts, shown), hidden: Math.max(0, this.#scan.runCount - shown) };
  }
}
