// The answer renderer's inline parser on hostile input: texts at the 16,000-character limit built
// to make a naive parser rescan (openers without closers, unmatched code and math delimiters) and
// to nest eight levels deep. Prints the parse rate at full and half length; a linear parser keeps
// the same rate at both. Needs only the front end's packages: `node bench/ui_inline_parse_bench.mjs`
// (or `ninja -C build ui_inline_parse_bench`).
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..", "ui");
const esbuild = createRequire(join(ui, "package.json"))("esbuild");

const LENGTH = 16_000;
const ROUNDS = Number(process.env.KESTRO_BENCH_ROUNDS ?? 10);

function fill(unit, length) {
  return unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
}

/** Eight nested constructs of distinct kinds around a word, repeated. */
function nested(length) {
  const unit = "[**~~__*_x_*__~~**](https://example.test) ";
  return fill(unit, length);
}

const INPUTS = {
  "strong openers without closers": (n) => fill("**a ", n),
  "in-word strong openers": (n) => fill("a**b ", n),
  "emphasis openers": (n) => fill("*a _b ", n),
  "strike and underscore strong": (n) => fill("~~a __b ", n),
  "unmatched backtick runs": (n) => fill("`a ``b ```c ", n),
  "dollar signs": (n) => fill("$a $1 ", n),
  "bracket math openers": (n) => fill("\\(a \\[b ", n),
  "link openers": (n) => fill("[a](b [c] ", n),
  "eight nesting levels": nested,
};

async function main() {
  const dir = mkdtempSync(join(tmpdir(), "kestro-inline-bench-"));
  try {
    const out = join(dir, "inline.mjs");
    await esbuild.build({ entryPoints: [join(ui, "src/workspace/answers/inline.ts")], bundle: true, format: "esm", outfile: out, logLevel: "silent" });
    const { parseInline, MAX_INLINE_LENGTH } = await import(pathToFileURL(out).href);
    if (MAX_INLINE_LENGTH !== LENGTH) throw new Error(`the parser's limit is ${MAX_INLINE_LENGTH}`);
    // Warm the engine's compiler up on every input first, so that the first case is not the slow one.
    for (const make of Object.values(INPUTS)) for (let round = 0; round < 5; round++) parseInline(make(LENGTH));
    for (const [name, make] of Object.entries(INPUTS)) {
      // The median of several batches, so that a collection pause or a busy machine does not decide.
      const rate = (length) => {
        const text = make(length);
        const batches = [];
        for (let batch = 0; batch < 9; batch++) {
          const start = process.hrtime.bigint();
          for (let round = 0; round < ROUNDS; round++) parseInline(text);
          batches.push(Number(process.hrtime.bigint() - start) / 1e9);
        }
        batches.sort((a, b) => a - b);
        return (length * ROUNDS) / batches[4] / 1e6;
      };
      const half = rate(LENGTH / 2);
      const full = rate(LENGTH);
      console.log(`${name.padEnd(32)} ${full.toFixed(2)} M chars/s at 16,000 chars, ${half.toFixed(2)} at 8,000 (ratio ${(full / half).toFixed(2)})`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

await main();
