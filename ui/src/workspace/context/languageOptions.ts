// The answer-language choices of the context panel: "auto" (named after the system's language)
// and every supported two-letter language, named in the interface language.
import type { TFunction } from "i18next";

import { ANSWER_LANGUAGES } from "./answerLanguages";

const ENGLISH_NAMES: ReadonlyMap<string, string> = new Map(ANSWER_LANGUAGES);

export interface LanguageOption {
  value: string;
  label: string;
}

function displayNames(uiLanguage: string): Intl.DisplayNames | null {
  try {
    return new Intl.DisplayNames([uiLanguage], { type: "language", fallback: "none" });
  } catch {
    return null;
  }
}

function labeller(uiLanguage: string): (code: string) => string {
  const english = uiLanguage.split("-")[0].toLowerCase() === "en";
  const names = english ? null : displayNames(uiLanguage);
  return (code) => {
    const own = names?.of(code);
    return own || ENGLISH_NAMES.get(code) || code.toUpperCase();
  };
}

/** The language subtag of a locale tag ("pt" for "pt-BR", "de" for "de_DE.UTF-8"). */
function languageOf(locale: string | null | undefined): string | null {
  const match = /^([A-Za-z]{2,3})(?:[-_.@]|$)/.exec(locale ?? "");
  return match ? match[1].toLowerCase() : null;
}

/** The options, "auto" first, then the languages sorted by the interface language's collation. */
export function answerLanguageOptions(uiLanguage: string, osLocale: string | null | undefined, supported: readonly string[] | null, t: TFunction): LanguageOption[] {
  const label = labeller(uiLanguage);
  const allowed = supported ? new Set(supported) : null;
  const codes = ANSWER_LANGUAGES.map(([code]) => code).filter((code) => !allowed || allowed.has(code));
  const osLanguage = languageOf(osLocale);
  const autoLanguage = osLanguage && codes.includes(osLanguage) ? osLanguage : "en";
  const used = new Set<string>();
  const options = codes.map((code) => {
    let text = label(code);
    if (used.has(text)) text = `${text} (${ENGLISH_NAMES.get(code) ?? code.toUpperCase()})`;
    used.add(text);
    return { value: code, label: text };
  });
  const collator = new Intl.Collator(uiLanguage, { sensitivity: "base" });
  options.sort((a, b) => collator.compare(a.label, b.label) || (a.value < b.value ? -1 : a.value > b.value ? 1 : 0));
  return [{ value: "auto", label: t("projects.context.language.auto", { language: label(autoLanguage) }) }, ...options];
}
