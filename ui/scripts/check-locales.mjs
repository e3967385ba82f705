// Checks the locale modules (src/locales/<code>.ts) against the English bundle (src/locales/en.ts):
// each holds exactly the English keys, nested the same way, every text non-empty; every text has
// the placeholders of its English text ("{{name}}", the same names); plural forms ("_one",
// "_other") come in pairs; "Kestro" stays "Kestro"; no text, English included, names the settings
// document's section "rezadovi" as if it were the product; and `rezadovi.voice.noQuestionsDetected` is the
// text the page carries for that language before its module loads (src/shared/noQuestionsDetected.ts).
// It also checks that every key the views name literally (`t("group.key")`) is an English key, so
// that no view shows a bare key in any language.
//
//   node scripts/check-locales.mjs              checks the nine languages
//   node scripts/check-locales.mjs de fr        checks only these
//
// Prints one line per fault and exits with status 1 when there is any.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const LOCALE_CODES = ["de", "fr", "pt", "es", "nl", "it", "ja", "ko", "zh"];

const PLURAL_SUFFIXES = ["_one", "_other"];
const KEPT_NAMES = ["Kestro"];
// Names that are the program's own and never the user's: the product is Kestro in every text.
const INTERNAL_NAMES = ["Rezadovi"];

/** The texts of a bundle that show an internal name to the user, as lines of text. */
export function checkInternalNames(code, bundle) {
  const faults = [];
  for (const [key, text] of flatten(bundle)) {
    if (typeof text !== "string") continue;
    for (const name of INTERNAL_NAMES) {
      if (text.toLowerCase().includes(name.toLowerCase())) faults.push(`${code}: ${key} names "${name}"`);
    }
  }
  return faults;
}

/** The dotted key of every text in a bundle, with the text; a value that is neither a text nor a
 * record is reported under its key as `null`. */
export function flatten(bundle, prefix = "", into = new Map()) {
  for (const [key, value] of Object.entries(bundle)) {
    const path = prefix === "" ? key : `${prefix}.${key}`;
    if (typeof value === "string") into.set(path, value);
    else if (value !== null && typeof value === "object" && !Array.isArray(value)) flatten(value, path, into);
    else into.set(path, null);
  }
  return into;
}

/** The names of the placeholders of a text, sorted, each once ("{{count, number}}" is "count"). */
export function placeholders(text) {
  const names = new Set();
  for (const match of text.matchAll(/\{\{\s*([^{}]*?)\s*\}\}/g)) names.add(match[1].split(",")[0].trim());
  return [...names].sort();
}

function unbalanced(text) {
  return text.replace(/\{\{[^{}]*\}\}/g, "").match(/\{\{|\}\}/) !== null;
}

function pluralBase(key) {
  const suffix = PLURAL_SUFFIXES.find((candidate) => key.endsWith(candidate));
  return suffix ? key.slice(0, -suffix.length) : null;
}

/** The faults of one language's bundle against the English one, as lines of text. */
export function checkBundle(code, english, bundle, builtInEmptyAnswer) {
  const faults = [];
  const englishTexts = flatten(english);
  const texts = flatten(bundle);

  for (const key of englishTexts.keys()) {
    const base = pluralBase(key);
    if (base === null) continue;
    for (const suffix of PLURAL_SUFFIXES) {
      if (!englishTexts.has(base + suffix)) faults.push(`en: ${key} has no plural pair ${base + suffix}`);
    }
  }

  for (const [key, englishText] of englishTexts) {
    if (!texts.has(key)) {
      faults.push(`${code}: missing ${key}`);
      continue;
    }
    const text = texts.get(key);
    if (typeof text !== "string") {
      faults.push(`${code}: ${key} is not a text`);
      continue;
    }
    if (text.trim() === "") {
      faults.push(`${code}: ${key} is empty`);
      continue;
    }
    if (typeof englishText !== "string") continue;
    const expected = placeholders(englishText).join(", ");
    const found = placeholders(text).join(", ");
    if (expected !== found) faults.push(`${code}: ${key} has placeholders [${found}], English [${expected}]`);
    if (unbalanced(text)) faults.push(`${code}: ${key} has an unbalanced placeholder brace`);
    for (const name of KEPT_NAMES) {
      if (englishText.includes(name) && !text.includes(name)) faults.push(`${code}: ${key} drops "${name}"`);
    }
  }
  for (const key of texts.keys()) {
    if (!englishTexts.has(key)) faults.push(`${code}: ${key} is not an English key`);
  }

  const emptyAnswer = texts.get("rezadovi.voice.noQuestionsDetected");
  if (typeof emptyAnswer === "string" && emptyAnswer !== builtInEmptyAnswer) {
    faults.push(
      `${code}: rezadovi.voice.noQuestionsDetected is ${JSON.stringify(emptyAnswer)}, the page's built-in text ${JSON.stringify(builtInEmptyAnswer)}`,
    );
  }
  return faults;
}

function* sourceFiles(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sourceFiles(path);
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) yield path;
  }
}

/** The keys a source text names literally in a call of the translation function. */
export function literalKeys(source) {
  return [...source.matchAll(/\bt\(\s*["'`]([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)["'`]/g)].map((match) => match[1]);
}

/** The keys the sources name that English lacks, as lines of text. */
export function checkUsedKeys(srcDir, english) {
  const texts = flatten(english);
  const faults = [];
  for (const file of sourceFiles(srcDir)) {
    for (const key of new Set(literalKeys(readFileSync(file, "utf8")))) {
      if (texts.get(key) === undefined && !texts.has(`${key}_one`)) {
        faults.push(`${file.slice(srcDir.length + 1)}: ${key} is not an English key`);
      }
    }
  }
  return faults;
}

/** A TypeScript module of the front end, bundled with what it imports and loaded. */
async function loadModule(file) {
  const { build } = await import("esbuild");
  const result = await build({
    entryPoints: [file],
    bundle: true,
    write: false,
    format: "esm",
    platform: "neutral",
    logLevel: "silent",
  });
  const source = result.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);
}

/** Checks the locale modules of the given languages in a source tree; returns the faults. */
export async function checkLocales(srcDir, codes = LOCALE_CODES) {
  const faults = [];
  const localesDir = join(srcDir, "locales");
  const { en } = await loadModule(join(localesDir, "en.ts"));
  const { NO_QUESTIONS_DETECTED } = await loadModule(join(srcDir, "shared", "noQuestionsDetected.ts"));

  faults.push(...checkUsedKeys(srcDir, en));
  faults.push(...checkInternalNames("en", en));

  const files = new Set(readdirSync(localesDir).filter((name) => name.endsWith(".ts") && !name.endsWith(".test.ts")));
  for (const file of files) {
    const code = file.slice(0, -3);
    if (code !== "en" && !LOCALE_CODES.includes(code)) faults.push(`${file}: not a language of the list`);
  }
  for (const code of codes) {
    if (!files.has(`${code}.ts`)) {
      faults.push(`${code}: no locale module`);
      continue;
    }
    const module = await loadModule(join(localesDir, `${code}.ts`));
    if (module.default === null || typeof module.default !== "object") {
      faults.push(`${code}: the module exports no bundle as its default`);
      continue;
    }
    faults.push(...checkBundle(code, en, module.default, NO_QUESTIONS_DETECTED[code]));
    faults.push(...checkInternalNames(code, module.default));
  }
  return faults;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const codes = process.argv.slice(2);
  const unknown = codes.filter((code) => !LOCALE_CODES.includes(code));
  if (unknown.length > 0) {
    console.error(`Unknown language: ${unknown.join(", ")}`);
    process.exit(2);
  }
  const srcDir = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
  const faults = await checkLocales(srcDir, codes.length > 0 ? codes : LOCALE_CODES);
  for (const fault of faults) console.log(fault);
  if (faults.length > 0) process.exit(1);
  console.log(`Locale modules match English: ${(codes.length > 0 ? codes : LOCALE_CODES).join(" ")}`);
}
