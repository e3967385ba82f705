import { describe, expect, it } from "vitest";

import { checkBundle, checkInternalNames, literalKeys, placeholders } from "../../scripts/check-locales.mjs";

const english = {
  common: { cancel: "Cancel", about: "About Kestro" },
  sessions: { deleteMany: "Delete {{count}} sessions?", failed: "Could not add {{name}}: {{reason}}" },
  rezadovi: { voice: { noQuestionsDetected: "No questions detected" } },
};

const german = {
  common: { cancel: "Abbrechen", about: "Über Kestro" },
  sessions: { deleteMany: "{{count}} Sitzungen löschen?", failed: "{{name}} konnte nicht hinzugefügt werden: {{reason}}" },
  rezadovi: { voice: { noQuestionsDetected: "Keine Fragen erkannt" } },
};

function withChange(change: (bundle: typeof german) => void) {
  const bundle = structuredClone(german);
  change(bundle);
  return bundle;
}

describe("checking a locale module against English", () => {
  it("accepts a translation with the English keys and placeholders in another order", () => {
    expect(checkBundle("de", english, german, "Keine Fragen erkannt")).toEqual([]);
  });

  it.each([
    ["a missing text", withChange((b) => delete (b.common as Partial<typeof b.common>).cancel), ["de: missing common.cancel"]],
    [
      "a key English does not have",
      withChange((b) => Object.assign(b.common, { extra: "Mehr" })),
      ["de: common.extra is not an English key"],
    ],
    [
      "a group where English has a text",
      withChange((b) => Object.assign(b.common, { cancel: { text: "Abbrechen" } })),
      ["de: missing common.cancel", "de: common.cancel.text is not an English key"],
    ],
    [
      "a value that is not a text",
      withChange((b) => Object.assign(b.common, { cancel: 5 })),
      ["de: common.cancel is not a text"],
    ],
    ["an empty text", withChange((b) => (b.common.cancel = " ")), ["de: common.cancel is empty"]],
    [
      "a translated placeholder name",
      withChange((b) => (b.sessions.deleteMany = "{{anzahl}} Sitzungen löschen?")),
      ["de: sessions.deleteMany has placeholders [anzahl], English [count]"],
    ],
    [
      "a dropped placeholder",
      withChange((b) => (b.sessions.failed = "{{name}} konnte nicht hinzugefügt werden")),
      ["de: sessions.failed has placeholders [name], English [name, reason]"],
    ],
    [
      "a broken placeholder",
      withChange((b) => (b.sessions.deleteMany = "{{count}} Sitzungen {{löschen?")),
      ["de: sessions.deleteMany has an unbalanced placeholder brace"],
    ],
    ["a translated product name", withChange((b) => (b.common.about = "Über die App")), ['de: common.about drops "Kestro"']],
    [
      "an empty-answer text other than the page's built-in one",
      withChange((b) => (b.rezadovi.voice.noQuestionsDetected = "Keine Fragen gefunden")),
      ['de: rezadovi.voice.noQuestionsDetected is "Keine Fragen gefunden", the page\'s built-in text "Keine Fragen erkannt"'],
    ],
  ])("reports %s", (_case, bundle, faults) => {
    expect(checkBundle("de", english, bundle, "Keine Fragen erkannt")).toEqual(faults);
  });

  it("wants both plural forms in English and in the translation", () => {
    const plural = { pro: { forDays: "for {{count}} days", forDays_one: "for {{count}} day", forDays_other: "for {{count}} days" } };
    const oneOnly = { pro: { forDays: "for {{count}} days", forDays_one: "for {{count}} day" } };
    expect(checkBundle("ja", plural, { pro: { forDays: "{{count}}日間", forDays_one: "{{count}}日間", forDays_other: "{{count}}日間" } }, "")).toEqual([]);
    expect(checkBundle("ja", plural, { pro: { forDays: "{{count}}日間", forDays_one: "{{count}}日間" } }, "")).toEqual([
      "ja: missing pro.forDays_other",
    ]);
    expect(checkBundle("de", oneOnly, { pro: { forDays: "für {{count}} Tage", forDays_one: "für {{count}} Tag" } }, "")).toEqual([
      "en: pro.forDays_one has no plural pair pro.forDays_other",
    ]);
  });

  it("reports a text that shows the settings section's name for the product, in any letter case", () => {
    const bundle = { settings: { reset: "Rezadovi appearance will return to its default", ok: "Kestro appearance" }, other: { text: "rezadovi" } };
    expect(checkInternalNames("en", bundle)).toEqual(['en: settings.reset names "Rezadovi"', 'en: other.text names "Rezadovi"']);
  });

  it("reads a placeholder's name without its format", () => {
    expect(placeholders("{{ count }} of {{limit, number}} and {{count}} again")).toEqual(["count", "limit"]);
  });

  it("finds the keys a view names literally, not those it builds", () => {
    const source = 'label={t("common.cancel")} title={i18n.t(\'sessions.heading\')} text={t(`pro.title.${state}`)} other={format("a.b")}';
    expect(literalKeys(source)).toEqual(["common.cancel", "sessions.heading"]);
  });
});
