// The tasks of a note section as it streams in. A section may grow to megabytes in thousands of
// pieces; splitting all of it into tasks again for every piece would make streaming quadratic. A
// `TaskScan` reads each line once, when it is whole, and keeps what the lines read leave: the open
// fence, the ranges of lines in code, and the runs of bold lines (the tasks' questions) outside
// code. It gives the tasks exactly as `splitAnswerBlocks` does for the whole text.
import { closes, fenceOpener, formatQuestionMarkdown, type AnswerBlock, type Fence } from "../answers/noteFormat";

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
  /** Runs of the state this one goes on from that this one holds instead (the last one, when it
   * goes on in this one's lines). */
  replaces: number;
}

const freshState = (): ScanState => ({ fence: null, openAt: 0, code: [], runs: [], inRun: false, replaces: 0 });

/** A state that goes on from `state` and holds only what the lines read after it add. */
function goingOn(state: ScanState): ScanState {
  const runs = state.inRun ? state.runs.slice(-2) : [];
  return { ...state, code: [], runs, replaces: runs.length / 2 };
}

/** Whether a line of `text` from `from` on (and before `to`) closes `fence`. */
function closerAfter(text: string, from: number, fence: Fence, to = text.length): boolean {
  const closer = new RegExp(`^ {0,8}${fence.char === "`" ? "`" : "~"}{${fence.count},}[ \\t]*$`, "m");
  return closer.test(text.slice(from, to));
}

/** The last index in the ascending `pairs` of [start, end) whose start is at most `at`, or -1. */
function pairAt(pairs: number[], at: number): number {
  let low = 0;
  let high = pairs.length / 2 - 1;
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

export class TaskScan {
  #text = "";
  /** Where the first line not yet read for good starts: every line before it is whole, and what
   * it is does not depend on text still to come. */
  #read = 0;
  #state = freshState();
  /** What the lines after `#read` leave, read again on every call: the last line, which may still
   * grow, and the lines after an indented fence opener whose closer has not arrived (that opener
   * opens a fence only once one does). */
  #more = freshState();

  /** Reads what `text` adds to the text of the last call; a text that does not continue it is read afresh. */
  update(text: string): void {
    if (text.length < this.#read || text.slice(0, this.#read) !== this.#text.slice(0, this.#read)) {
      this.#read = 0;
      this.#state = freshState();
    }
    this.#text = text;
    let state = this.#state;
    let lasting = true;
    for (let start = this.#read; start <= text.length; ) {
      const newline = text.indexOf("\n", start);
      const end = newline < 0 ? text.length : newline;
      const whole = newline >= 0;
      const line = text.slice(start, end);
      if (lasting && (!whole || this.#undecided(state, line, text, end))) {
        lasting = false;
        state = goingOn(state);
        this.#more = state;
      }
      this.#readLine(state, line, start, end, text);
      if (lasting) this.#read = end + 1;
      start = end + 1;
    }
    if (lasting) this.#more = goingOn(state);
  }

  /** Whether the line is an indented fence opener with no closer among the whole lines after it:
   * it opens a fence only if a closer arrives later. */
  #undecided(state: ScanState, line: string, text: string, end: number): boolean {
    if (state.fence) return false;
    const fence = fenceOpener(line);
    return fence !== null && fence.indent > 3 && !closerAfter(text, end + 1, fence, text.lastIndexOf("\n") + 1);
  }

  #readLine(state: ScanState, line: string, start: number, end: number, text: string): void {
    if (state.fence) {
      if (closes(line, state.fence)) {
        state.code.push(state.openAt, end + 1);
        state.fence = null;
      }
      state.inRun = false;
      return;
    }
    const fence = fenceOpener(line);
    if (fence && (fence.indent <= 3 || closerAfter(text, end + 1, fence))) {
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
    if (this.#more.fence && lineStart >= this.#more.openAt) return true;
    return [this.#state.code, this.#more.code].some((code) => {
      const k = pairAt(code, lineStart);
      return k >= 0 && lineStart < code[2 * k + 1];
    });
  }

  /** How many runs of bold lines outside code the text has. */
  get runCount(): number {
    return this.#state.runs.length / 2 - this.#more.replaces + this.#more.runs.length / 2;
  }

  /** The [start, end) of run `k`. */
  run(k: number): [number, number] {
    const kept = this.#state.runs.length / 2 - this.#more.replaces;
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

  #blocks(text: string, starts: { start: number; question: string; length: number }[], count: number): AnswerBlock[] {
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
      return { tasks: this.#blocks(text, starts, shown), hidden: starts.length > shown ? questions.length - shown : 0 };
    }
    const starts = this.#bold(text, shown + 1);
    return { tasks: this.#blocks(text, starts, shown), hidden: Math.max(0, this.#scan.runCount - shown) };
  }
}
