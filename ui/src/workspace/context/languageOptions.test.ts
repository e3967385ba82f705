import { afterEach, expect, it } from "vitest";

import { i18n } from "../../shared/i18n";
import { ANSWER_LANGUAGES } from "./answerLanguages";
import { answerLanguageOptions } from "./languageOptions";

afterEach(async () => {
  await i18n.changeLanguage("en");
});

it("offers auto and the 184 languages with their English names, sorted by name", () => {
  const options = answerLanguageOptions("en", "pt-BR", null, i18n.t);
  expect(options).toHaveLength(185);
  expect(options[0]).toEqual({ value: "auto", label: "Auto (Portuguese)" });
  const labels = new Map(options.map((option) => [option.value, option.label]));
  expect([...["el", "ky", "ny", "pa", "ps", "nb", "cu", "bh"].map((code) => labels.get(code))]).toEqual([
    "Modern Greek",
    "Kirghiz",
    "Nyanja",
    "Panjabi",
    "Pushto",
    "Norwegian Bokmål",
    "Church Slavic",
    "Bihari languages",
  ]);
  const names = options.slice(1).map((option) => option.label);
  expect(names).toEqual([...names].sort(new Intl.Collator("en", { sensitivity: "base" }).compare));
});

it("keeps to the supported languages, naming auto after English when the system's language is not one", () => {
  const options = answerLanguageOptions("en", "sv_SE.UTF-8", ["fr", "en", "de"], i18n.t);
  expect(options).toEqual([
    { value: "auto", label: "Auto (English)" },
    { value: "en", label: "English" },
    { value: "fr", label: "French" },
    { value: "de", label: "German" },
  ]);
});

it("names the languages in a German interface in German", () => {
  i18n.addResourceBundle("de", "translation", { projects: { context: { language: { auto: "Automatisch ({{language}})" } } } }, true, true);
  const options = answerLanguageOptions("de", "de-AT", null, i18n.getFixedT("de"));
  expect(options[0]).toEqual({ value: "auto", label: "Automatisch (Deutsch)" });
  expect(options.find((option) => option.value === "de")?.label).toBe("Deutsch");
  expect(new Set(options.map((option) => option.label)).size).toBe(options.length);
});

it("has the code table of the two-letter languages", () => {
  expect(ANSWER_LANGUAGES).toHaveLength(184);
  expect(ANSWER_LANGUAGES.map(([code]) => code)).toEqual([...ANSWER_LANGUAGES.map(([code]) => code)].sort());
});
