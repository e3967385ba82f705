// @vitest-environment node
// The committed table is what the generator makes from the installed iso-codes.
import { expect, it } from "vitest";

import source from "./answerLanguages.ts?raw";

it("matches the generator's output", async () => {
  const { execFileSync } = (await import(/* @vite-ignore */ "node:child_process" as string)) as {
    execFileSync(file: string, args: string[], options: { encoding: "utf8" }): string;
  };
  expect(execFileSync("node", ["scripts/answer-languages.mjs", "--print"], { encoding: "utf8" })).toBe(source);
});
