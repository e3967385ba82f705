// The one text every language carries even before its locale module has loaded. Each locale
// module holds the same text under `rezadovi.voice.noQuestionsDetected` (scripts/check-locales.mjs
// compares them).
import { en } from "../locales/en";
import type { LanguageCode } from "./languages";

/** "No questions detected" in every language, so that a stored empty Listen answer is recognised
 * whatever language it was saved in. */
export const NO_QUESTIONS_DETECTED: Readonly<Record<LanguageCode, string>> = {
  en: en.rezadovi.voice.noQuestionsDetected,
  de: "Keine Fragen erkannt",
  fr: "Aucune question détectée",
  pt: "Nenhuma pergunta detectada",
  es: "No se detectaron preguntas",
  nl: "Geen vragen gedetecteerd",
  it: "Nessuna domanda rilevata",
  ja: "質問は検出されませんでした",
  ko: "감지된 질문이 없습니다",
  zh: "未检测到问题",
};
