// The streamed preview of a cloud answer: the model's JSON reply as far as it has arrived, read by a
// tolerant scanner into the questions (and partial answers) shown while the answer streams in.
import type { Quiz } from "../../shared/noteFormat";

export interface PreviewTask {
  question: string;
  answer: string;
  quiz?: Quiz;
}

export interface PreviewScan {
  status: string | null;
  tasks: PreviewTask[];
}

class Stop {}
const STOP = new Stop();

function validQuiz(value: unknown): Quiz | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const { options, selectedOptionIds } = value as { options?: unknown; selectedOptionIds?: unknown };
  if (!Array.isArray(options) || options.length < 2) return null;
  const goodOption = (option: unknown) =>
    !!option &&
    typeof option === "object" &&
    typeof (option as { id?: unknown }).id === "string" &&
    (option as { id: string }).id !== "" &&
    typeof (option as { text?: unknown }).text === "string" &&
    (option as { text: string }).text !== "";
  if (!options.every(goodOption)) return null;
  if (!Array.isArray(selectedOptionIds) || !selectedOptionIds.every((id) => typeof id === "string")) return null;
  return {
    options: options.map((option: { id: string; text: string }) => ({ id: option.id, text: option.text })),
    selectedOptionIds: [...selectedOptionIds],
  } as Quiz;
}

/** The last partial answer decoded: its body up to a whole escape, and that body's text. */
export interface PartialDecoding {
  body: string;
  text: string;
}

/** Decodes an unterminated JSON string body up to its last complete escape; with the decoding of a
 * body it continues, only the part after it is decoded. */
function decodePartial(body: string, last?: PartialDecoding): string {
  // Only escapes can be cut short: the body ends before the first that is.
  let end = body.length;
  for (let i = body.indexOf("\\"); i >= 0; i = body.indexOf("\\", i)) {
    const need = body[i + 1] === "u" ? 6 : 2;
    if (i + need > body.length) {
      end = i;
      break;
    }
    i += need;
  }
  const whole = body.slice(0, end);
  const known = last && whole.length >= last.body.length && whole.startsWith(last.body) ? last : { body: "", text: "" };
  let text: string;
  try {
    text = known.text + (JSON.parse(`"${whole.slice(known.body.length)}"`) as string);
  } catch {
    return "";
  }
  if (last) Object.assign(last, { body: whole, text });
  const lastUnit = text.charCodeAt(text.length - 1);
  if (lastUnit >= 0xd800 && lastUnit <= 0xdbff) text = text.slice(0, -1);
  return text;
}

type Role = "top" | "tasks" | "task" | "other";

/** Where the next read of a growing reply goes on from: just after the last whole task of the task
 * list read so far (past its comma), with the status and the tasks read before that point. */
export interface PreviewResume {
  at: number;
  status: string | null;
  /** The tasks read before `at` are the first `count` of these. */
  tasks: PreviewTask[];
  count: number;
}

export function previewResume(): PreviewResume {
  return { at: 0, status: null, tasks: [], count: 0 };
}

/** Reads as much of `buffer` as has arrived; `partial` keeps the decoded partial answer from one
 * read of a growing buffer to the next, and `resume` where that read may go on from, so that each
 * read of a growing reply reads only the task it stopped in and what arrived after it (the buffer
 * must then continue the one `resume` was last read from, and the task list a read returns is the
 * one the next read goes on with). */
export function scanPreview(buffer: string, partial?: PartialDecoding, resume?: PreviewResume): PreviewScan {
  const resumed = resume !== undefined && resume.at > 0;
  // The tasks after the resume point are read again into the same list (a list returned by the
  // last read is not kept by its callers).
  if (resumed) resume.tasks.length = resume.count;
  const result: PreviewScan = resumed ? { status: resume.status, tasks: resume.tasks } : { status: null, tasks: [] };
  let i = resumed ? resume.at : 0;

  const ws = () => {
    while (i < buffer.length && /\s/.test(buffer[i])) i += 1;
    if (i >= buffer.length) throw STOP;
  };

  // A string at i; null when it is not terminated yet (i is then at the end).
  const string = (): { raw: string; complete: boolean } => {
    if (buffer[i] !== '"') throw STOP;
    const start = i + 1;
    // From one quote or backslash to the next: the text between them needs no look.
    const special = /["\\]/g;
    let j = start;
    while (j < buffer.length) {
      special.lastIndex = j;
      const found = special.exec(buffer);
      if (!found) break;
      j = found.index;
      if (buffer[j] === "\\") j += 2;
      else {
        i = j + 1;
        return { raw: buffer.slice(start, j), complete: true };
      }
    }
    i = buffer.length;
    return { raw: buffer.slice(start), complete: false };
  };

  const decoded = (raw: string): string => {
    try {
      return JSON.parse(`"${raw}"`) as string;
    } catch {
      throw STOP;
    }
  };

  const value = (role: Role, key: string | null, task: PreviewTask | null): void => {
    ws();
    const c = buffer[i];
    if (c === "{") {
      const start = i;
      object(role === "tasks" ? "task" : role === "top" ? "other" : "other", role === "tasks" ? newTask() : null);
      if (task && key === "quiz") {
        try {
          const quiz = validQuiz(JSON.parse(buffer.slice(start, i)));
          if (quiz) task.quiz = quiz;
        } catch {
          // not a quiz
        }
      }
    } else if (c === "[") {
      array(role === "top" && key === "tasks" ? "tasks" : "other");
    } else if (c === '"') {
      const { raw, complete } = string();
      if (complete) {
        const text = decoded(raw);
        if (role === "top" && key === "status") result.status = text;
        if (task && (key === "question" || key === "answer")) task[key] = text.trim();
      } else {
        if (task && key === "answer") task.answer = decodePartial(raw, partial);
        throw STOP;
      }
    } else {
      const literal = /-?\d+(\.\d+)?([eE][+-]?\d+)?|true|false|null/y;
      literal.lastIndex = i;
      const match = literal.exec(buffer);
      if (!match) throw STOP;
      i += match[0].length;
      if (i >= buffer.length) throw STOP;
    }
  };

  const newTask = (): PreviewTask => {
    const task: PreviewTask = { question: "", answer: "" };
    result.tasks.push(task);
    return task;
  };

  /** An object at i; `inTasks` goes on with the top object inside its task list at i. */
  const object = (role: Role, task: PreviewTask | null, inTasks = false): void => {
    if (!inTasks) {
      i += 1;
      ws();
      if (buffer[i] === "}") {
        i += 1;
        return;
      }
    }
    for (;;) {
      if (inTasks) {
        inTasks = false;
        array("tasks", true);
      } else {
        ws();
        const { raw, complete } = string();
        if (!complete) throw STOP;
        const key = decoded(raw);
        ws();
        if (buffer[i] !== ":") throw STOP;
        i += 1;
        value(role === "task" ? "other" : role, key, role === "task" ? task : null);
      }
      ws();
      if (buffer[i] === ",") {
        i += 1;
        continue;
      }
      if (buffer[i] === "}") {
        i += 1;
        return;
      }
      throw STOP;
    }
  };

  /** An array at i; `inside` goes on with its next element at i. */
  const array = (role: Role, inside = false): void => {
    if (!inside) {
      i += 1;
      ws();
      if (buffer[i] === "]") {
        i += 1;
        return;
      }
    }
    for (;;) {
      value(role, null, null);
      ws();
      if (buffer[i] === ",") {
        i += 1;
        if (role === "tasks" && resume) Object.assign(resume, { at: i, status: result.status, tasks: result.tasks, count: result.tasks.length });
        continue;
      }
      if (buffer[i] === "]") {
        i += 1;
        return;
      }
      throw STOP;
    }
  };

  try {
    if (resumed) {
      object("top", null, true);
    } else {
      ws();
      if (buffer[i] !== "{") throw STOP;
      object("top", null);
    }
  } catch (error) {
    if (error !== STOP) throw error;
  }
  return result;
}

/** The tasks to show: those whose question has arrived, once the reply's status reads "ok". */
export function previewTasks(scan: PreviewScan): PreviewTask[] {
  if (scan.status !== "ok") return [];
  return scan.tasks.filter((task) => task.question !== "");
}

export function questionPreview(tasks: PreviewTask[]): string | null {
  return tasks.length === 0 ? null : tasks.map((task) => task.question).join("\n\n");
}

function sameTasks(a: PreviewTask[], b: PreviewTask[]): boolean {
  return (
    a.length === b.length &&
    a.every((task, index) => task === b[index] || task.question === b[index].question && task.answer === b[index].answer && JSON.stringify(task.quiz) === JSON.stringify(b[index].quiz))
  );
}

export const PREVIEW_INTERVAL_MS = 50;

export interface PreviewTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: PreviewTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Collects the streamed deltas and parses them at most once per 50 ms, at once on a reset, and
 * once after the last delta; `onChange` hears only a task list that differs from the last one. */
export class PreviewFeed {
  #buffer = "";
  #timer: unknown = null;
  #tasks: PreviewTask[] = [];
  readonly #partial: PartialDecoding = { body: "", text: "" };
  #resume = previewResume();
  readonly #onChange: (tasks: PreviewTask[]) => void;
  readonly #timers: PreviewTimers;

  constructor(onChange: (tasks: PreviewTask[]) => void, timers: PreviewTimers = realTimers) {
    this.#onChange = onChange;
    this.#timers = timers;
  }

  push(text: string, reset: boolean): void {
    if (reset) {
      this.#buffer = text;
      this.#resume = previewResume();
      this.stop();
      this.#parse();
      return;
    }
    this.#buffer += text;
    if (this.#timer === null) {
      this.#timer = this.#timers.setTimeout(() => {
        this.#timer = null;
        this.#parse();
      }, PREVIEW_INTERVAL_MS);
    }
  }

  /** Clears a pending parse. */
  stop(): void {
    if (this.#timer !== null) this.#timers.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #parse(): void {
    const tasks = previewTasks(scanPreview(this.#buffer, this.#partial, this.#resume));
    if (sameTasks(tasks, this.#tasks)) return;
    this.#tasks = tasks;
    this.#onChange(tasks);
  }
}
