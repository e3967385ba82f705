import { describe, expect, it, vi } from "vitest";
import { PreviewFeed, previewResume, previewTasks, questionPreview, scanPreview, type PartialDecoding } from "./preview";

const quiz = '{"options":[{"id":"a","text":"Paris"},{"id":"b","text":"Rome"}],"selectedOptionIds":["a"]}';
const reply = `{"status":"ok","tasks":[{"question":" Capital of France? ","title":"t","quiz":${quiz},"answer":"Paris \\u00e9"},{"question":"Two?","answer":"yes"}]}`;

describe("scanPreview", () => {
  it("reads every prefix of a reply without failing, and the whole reply fully", () => {
    for (let n = 0; n <= reply.length; n += 1) expect(() => scanPreview(reply.slice(0, n))).not.toThrow();
    expect(previewTasks(scanPreview(reply))).toEqual([
      {
        question: "Capital of France?",
        answer: "Paris é",
        quiz: { options: [{ id: "a", text: "Paris" }, { id: "b", text: "Rome" }], selectedOptionIds: ["a"] },
      },
      { question: "Two?", answer: "yes" },
    ]);
  });

  it.each([
    ["nothing before the status is ok", '{"tasks":[{"question":"Q?","answer":"A"}]', []],
    ["a status other than ok", '{"status":"needs_recapture","tasks":[{"question":"Q?"}]}', []],
    ["a question still arriving", '{"status":"ok","tasks":[{"question":"Q', []],
    ["a partial answer up to its last whole escape", '{"status":"ok","tasks":[{"question":"Q?","answer":"a\\nb\\u00', [{ question: "Q?", answer: "a\nb" }]],
    ["a trailing lone high surrogate dropped", '{"status":"ok","tasks":[{"question":"Q?","answer":"x\\ud83d', [{ question: "Q?", answer: "x" }]],
    ["a quiz with one option ignored", '{"status":"ok","tasks":[{"question":"Q?","quiz":{"options":[{"id":"a","text":"x"}],"selectedOptionIds":[]}}]}', [{ question: "Q?", answer: "" }]],
    ["an unexpected character stops the scan", '{"status":"ok","tasks":[{"question":"Q?"} x {"question":"R?"}]}', [{ question: "Q?", answer: "" }]],
    ["questions of nested objects are not tasks", '{"status":"ok","other":{"question":"no"},"tasks":[{"question":"Q?","meta":{"question":"no"}}]}', [{ question: "Q?", answer: "" }]],
  ])("%s", (_, buffer, expected) => {
    expect(previewTasks(scanPreview(buffer))).toEqual(expected);
  });

  it("reads a growing reply with the last partial answer kept as it would read each prefix afresh", () => {
    const growing = `{"status":"ok","tasks":[{"question":"Q?","answer":"a\\nb \\u00e9 \\ud83d\\ude00 \\"c\\" \\\\ d"},{"question":"R?","answer":"a\\nb more\\tend"}]}`;
    for (const step of [1, 4]) {
      const partial: PartialDecoding = { body: "", text: "" };
      for (let n = 0; n <= growing.length + step; n += step) {
        const prefix = growing.slice(0, n);
        expect(scanPreview(prefix, partial), prefix).toEqual(scanPreview(prefix));
      }
    }
    const partial: PartialDecoding = { body: "", text: "" };
    scanPreview('{"status":"ok","tasks":[{"question":"Q?","answer":"long text', partial);
    expect(previewTasks(scanPreview('{"status":"ok","tasks":[{"question":"Q?","answer":"other', partial))).toEqual([{ question: "Q?", answer: "other" }]);
  });

  it("joins the questions with blank lines", () => {
    expect(questionPreview(previewTasks(scanPreview(reply)))).toBe("Capital of France?\n\nTwo?");
    expect(questionPreview([])).toBeNull();
  });
});

describe("PreviewFeed", () => {
  it("parses at most once per 50 ms, once after the last delta, at once on a reset, and reports only changes", () => {
    vi.useFakeTimers();
    try {
      const seen: string[][] = [];
      const feed = new PreviewFeed((tasks) => seen.push(tasks.map((task) => task.question)));
      feed.push('{"status":"ok","tasks":[{"question":"A?"},', false);
      feed.push('{"question":"B?"', false);
      expect(seen).toEqual([]);
      vi.advanceTimersByTime(49);
      expect(seen).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(seen).toEqual([["A?", "B?"]]);
      feed.push(',"answer":"', false);
      vi.advanceTimersByTime(50);
      expect(seen).toHaveLength(1);
      feed.push('{"status":"ok","tasks":[{"question":"C?"}]}', true);
      expect(seen).toEqual([["A?", "B?"], ["C?"]]);
      vi.advanceTimersByTime(100);
      expect(seen).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("scanPreview of a growing reply", () => {
  /** A small seeded generator (mulberry32), so that every run splits the same way. */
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
  const task = (n: number) =>
    n % 3 === 0
      ? `{"question":"Q${n} \\u00e9?","quiz":${quiz},"answer":"a\\nb ${n}","n":[1,-2.5e3,true,null,{"question":"no"}]}`
      : ` { "answer" : "x\\"${n}\\ud83d\\ude00" , "question" : "Q${n}" } `;
  const replies = [
    `{"status":"ok","tasks":[${Array.from({ length: 40 }, (_, n) => task(n)).join(",")}],"tail":[1,2]}`,
    `{"tasks":[${Array.from({ length: 30 }, (_, n) => task(n)).join(" , ")}],"status":"ok","tasks":[${task(7)},${task(8)}]}`,
    `{"status":"ok","tasks":[${task(1)},${task(2)} x ${task(3)}]}`,
  ];

  it("reads from where the last read stopped as it reads each whole prefix", () => {
    const next = generator(20261217);
    for (const reply of replies) {
      for (let round = 0; round < 20; round++) {
        const partial: PartialDecoding = { body: "", text: "" };
        const resume = previewResume();
        for (let end = 0; end < reply.length + 1; ) {
          end += 1 + Math.floor(next() * (round % 2 ? 8 : 120));
          const prefix = reply.slice(0, end);
          expect(scanPreview(prefix, partial, resume), prefix).toEqual(scanPreview(prefix));
        }
        expect(resume.at).toBeGreaterThan(0);
      }
    }
  });

  it("reads again only the task it stopped in", () => {
    const reply = `{"status":"ok","tasks":[${Array.from({ length: 2000 }, (_, n) => task(n)).join(",")}`;
    const resume = previewResume();
    scanPreview(reply, undefined, resume);
    const at = resume.at;
    expect(reply.slice(at)).toBe(task(1999));
    // What lies before the resume point is not read again: a reply that is garbage there reads the same.
    const garbled = "#".repeat(at) + reply.slice(at);
    expect(previewTasks(scanPreview(`${garbled},${task(2000)}`, undefined, resume))).toEqual(previewTasks(scanPreview(`${reply},${task(2000)}`)));
    expect(resume.at).toBe(reply.length + 1);
  });
});
