import { describe, expect, it } from "vitest";

import { i18n } from "../../shared/i18n";
import { DOCUMENT_ACCEPT, formatDocumentSize, validateDocuments } from "./documents";
import { summary } from "./testSummary";

const MB = 1_048_576;
const doc = (name: string, size = 1000) => ({ name, size });
const stored = (count: number, sizeBytes = 1000) => Array.from({ length: count }, (_, i) => ({ id: `m${i}`, fileName: `f${i}.txt`, sizeBytes }));

describe("the checks before an upload", () => {
  it.each([
    ["a sixth document", stored(5), [doc("cv.pdf")], "Up to 5 files allowed; you can add 0 more"],
    ["three more than room for two", stored(3), [doc("a.md"), doc("b.md"), doc("c.md")], "Up to 5 files allowed; you can add 2 more"],
    ["a name without an extension", [], [doc("README")], "Unsupported format: README"],
    ["an upper-case extension", [], [doc("CV.PDF"), doc("x.exe")], "Unsupported format: x.exe"],
    ["an empty file", [], [doc("notes.txt", 0)], "notes.txt is empty"],
    ["a file over the size limit", [], [doc("big.pdf", 5 * MB + 1)], "big.pdf exceeds the 5 MB limit"],
    ["a long name, shortened", [], [doc(`${"x".repeat(70)}.png`)], `Unsupported format: ${"x".repeat(59)}…`],
    ["the total over its limit", stored(4, 5 * MB + 1), [doc("e.pdf", 5 * MB)], "Documents exceed the 25 MB total limit"],
    ["a batch that fits", stored(4, 5 * MB), [doc("e.pdf", 5 * MB)].map((d) => ({ ...d, size: 4 * MB })), null],
  ])("%s", (_, materials, files, message) => {
    expect(validateDocuments(summary({ materials }), files, i18n.t)).toBe(message);
  });

  it("offers the allowed types to the file chooser", () => {
    expect(DOCUMENT_ACCEPT).toBe(".pdf,.docx,.xlsx,.pptx,.txt,.md,.csv,.json");
  });
});

it.each([
  [512, "en", "0.5 kB"],
  [1_048_575, "en", "1,024 kB"],
  [MB, "en", "1 MB"],
  [Math.round(2.25 * MB), "de", "2,3 MB"],
])("writes %i bytes in %s as %s", (bytes, language, text) => {
  expect(formatDocumentSize(bytes, language).replace(/\u00a0/g, " ")).toBe(text);
});
