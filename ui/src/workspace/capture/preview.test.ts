import { describe, expect, it, vi } from "vitest";
import { PreviewFeed, previewTasks, questionPreview, scanPreview, type PartialDecoding } from "./preview";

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
