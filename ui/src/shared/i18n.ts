// Localization: the page's translation instance, the ten languages, and how the language follows
// the setting `application.language` ("auto": the system's language when it is one of the ten,
// else English). English is built in and ready at once; each other language is a locale module
// loaded on first use. Every language always carries the text that recognises an empty Listen
// answer, so that a view can produce it in any language.
import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";

import { type Bundle, en } from "../locales/en";
import type { SettingsSnapshot } from "./commands";
import { invokeRaw, listen, readSettingsState } from "./ipc";
import { LANGUAGES, type LanguageCode } from "./languages";
import { NO_QUESTIONS_DETECTED } from "./noQuestionsDetected";

export { LANGUAGES, NO_QUESTIONS_DETECTED, type LanguageCode };

export type LanguageSetting = "auto" | LanguageCode;

const CODES: readonly string[] = LANGUAGES.map((language) => language.code);

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === "string" && CODES.includes(value);
}

/** Whether a value is a valid language setting: "auto" or one of the codes. */
export function isLanguageSetting(value: unknown): value is LanguageSetting {
  return value === "auto" || isLanguageCode(value);
}

/** The name shown for a code; "English" for a code not in the list. */
export function languageName(code: string): string {
  return LANGUAGES.find((language) => language.code === code)?.name ?? "English";
}

const LOCALE_TAG = /^([A-Za-z]{2,8})(?:[-_][A-Za-z0-9]{1,8})*$/;

/** The supported language of a locale tag ("pt-BR" -> "pt"); "en" for any other, missing or
 * malformed tag. */
export function normalizeLocale(tag: string | null | undefined): LanguageCode {
  const match = typeof tag === "string" ? LOCALE_TAG.exec(tag) : null;
  const language = match?.[1].toLowerCase();
  return isLanguageCode(language) ? language : "en";
}

/** The language for a setting: the setting itself when it is a code, else the system's language. */
export function resolveLanguage(setting: unknown, osLanguage: LanguageCode): LanguageCode {
  return isLanguageCode(setting) ? setting : osLanguage;
}

function baseResources() {
  return Object.fromEntries(
    LANGUAGES.map(({ code }) => [
      code,
      { translation: code === "en" ? en : { rezadovi: { voice: { noQuestionsDetected: NO_QUESTIONS_DETECTED[code] } } } },
    ]),
  );
}

/** A new translation instance in English, every language carrying its one built-in text. Only the
 * page's own instance is bound to the views (`forViews`). */
export function createTranslationInstance(forViews = false): I18n {
  const instance = i18next.createInstance();
  if (forViews) instance.use(initReactI18next);
  void instance.init({
    lng: "en",
    fallbackLng: "en",
    supportedLngs: CODES as string[],
    resources: baseResources(),
    interpolation: { escapeValue: false },
    initAsync: false,
  });
  return instance;
}

/** The page's translation instance. */
export const i18n = createTranslationInstance(true);

/** Loads the bundle of a locale module. */
export type LocaleModuleLoader = (code: LanguageCode) => Promise<Bundle>;

// The nine locale modules beside en.ts, each its own chunk.
const localeModules = import.meta.glob<{ default: Bundle }>(["../locales/*.ts", "!../locales/en.ts"]);

export const loadLocaleModule: LocaleModuleLoader = async (code) => {
  const load = localeModules[`../locales/${code}.ts`];
  if (!load) throw new Error(`No locale module for ${code}`);
  return (await load()).default;
};

/** Loads each language's bundle once, whoever asks; "en" is at hand. A failed load is forgotten,
 * so that the next request tries again. */
export function bundleLoader(loadModule: LocaleModuleLoader): (code: LanguageCode) => Promise<Bundle> {
  const loads = new Map<LanguageCode, Promise<Bundle>>();
  return (code) => {
    if (code === "en") return Promise.resolve(en);
    let load = loads.get(code);
    if (!load) {
      load = loadModule(code);
      loads.set(code, load);
      load.catch(() => loads.delete(code));
    }
    return load;
  };
}

export const TRANSLATIONS_FAILED = "Could not load Kestro translations";

export interface LocalizationOptions {
  instance?: I18n;
  loadModule?: LocaleModuleLoader;
  root?: HTMLElement;
}

/** One page's localization: the system's locale, the language last asked for, the bundles added. */
export class Localization {
  readonly instance: I18n;
  #load: (code: LanguageCode) => Promise<Bundle>;
  #root: HTMLElement;
  #osLocale: string | null = null;
  #osLanguage: LanguageCode = "en";
  #asked: LanguageCode = "en";
  #added = new Set<LanguageCode>(["en"]);

  constructor(options: LocalizationOptions = {}) {
    this.instance = options.instance ?? i18n;
    this.#load = bundleLoader(options.loadModule ?? loadLocaleModule);
    this.#root = options.root ?? document.documentElement;
  }

  /** The system's locale tag, once started; null when it has none. */
  get osLocale(): string | null {
    return this.#osLocale;
  }

  get osLanguage(): LanguageCode {
    return this.#osLanguage;
  }

  /** Reads the system's locale and the setting, starts in the resolved language (English when its
   * bundle cannot be loaded), keeps the page's language attribute in step and follows the settings
   * events. */
  async start(): Promise<void> {
    const [locale, setting] = await Promise.all([
      invokeRaw<string | null>("plugin:os|locale").catch(() => null),
      readSettingsState().then(
        (snapshot) => snapshot.application.language,
        () => "auto",
      ),
    ]);
    this.#osLocale = typeof locale === "string" && locale !== "" ? locale : null;
    this.#osLanguage = normalizeLocale(this.#osLocale);
    const language = resolveLanguage(setting, this.#osLanguage);
    this.#asked = language;
    const bundle = await this.#load(language).catch((error: unknown) => {
      console.error(TRANSLATIONS_FAILED, error);
      return null;
    });
    if (bundle && language !== "en") this.#add(language, bundle);

    this.instance.on("languageChanged", () => this.#markPage());
    if (bundle) await this.instance.changeLanguage(language);
    this.#markPage();

    await Promise.all([
      listen("settings-changed", ({ payload }) => void this.apply(payload.application.language)),
      listen("settings-preview-changed", ({ payload }) => void this.apply(payload.settings.application.language)),
    ]);
  }

  /** Switches to the language of a setting, loading its bundle first when needed; a later request
   * wins over one whose bundle is still loading. */
  async apply(setting: SettingsSnapshot["application"]["language"]): Promise<void> {
    const language = resolveLanguage(setting, this.#osLanguage);
    this.#asked = language;
    if (!this.#added.has(language)) {
      let bundle: Bundle;
      try {
        bundle = await this.#load(language);
      } catch (error) {
        console.error(TRANSLATIONS_FAILED, error);
        return;
      }
      this.#add(language, bundle);
      if (this.#asked !== language) return;
    }
    if (this.instance.language !== language) await this.instance.changeLanguage(language);
  }

  #add(language: LanguageCode, bundle: Bundle): void {
    this.instance.addResourceBundle(language, "translation", bundle, true, true);
    this.#added.add(language);
  }

  #markPage(): void {
    this.#root.lang = this.instance.resolvedLanguage ?? "en";
  }
}

let pageLocalization: Localization | null = null;
let started: Promise<void> | null = null;

/** The page's localization, started once; later calls share the start. */
export function loadTranslations(): Promise<void> {
  if (!started) {
    pageLocalization = new Localization();
    started = pageLocalization.start();
  }
  return started;
}

/** The system's locale tag, known once translations have started (null before, or when none). */
export function osLocale(): string | null {
  return pageLocalization?.osLocale ?? null;
}

/** The system's language among the ten ("en" before translations have started). */
export function osLanguage(): LanguageCode {
  return pageLocalization?.osLanguage ?? "en";
}
