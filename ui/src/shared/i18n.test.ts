import { describe, expect, it, vi } from "vitest";

import { type Bundle, en } from "../locales/en";
import { installFakeIpc, snapshot } from "../testing/fakeIpc";
import {
  bundleLoader,
  createTranslationInstance,
  type LanguageCode,
  loadLocaleModule,
  Localization,
  NO_QUESTIONS_DETECTED,
  normalizeLocale,
  resolveLanguage,
} from "./i18n";

const german: Bundle = { common: { windowError: "Dieses Fenster hat einen Fehler." } };
const japanese: Bundle = { common: { windowError: "このウィンドウでエラーが発生しました。" } };
const portuguese: Bundle = { common: { windowError: "Esta janela encontrou um erro." } };

/** Locale modules whose loads the test finishes when it wants. */
function modules() {
  const loads: { code: LanguageCode; finish: (bundle: Bundle) => void; fail: (error: unknown) => void }[] = [];
  const loadModule = (code: LanguageCode) =>
    new Promise<Bundle>((finish, fail) => {
      loads.push({ code, finish, fail });
    });
  return { loads, loadModule };
}

function page(locale: string | null, language = "auto") {
  const ipc = installFakeIpc("main");
  ipc.handle("plugin:os|locale", () => locale);
  ipc.reply("load_settings_state", () => snapshot({ language }));
  return ipc;
}

async function started(locale: string | null, language: string, bundles: Partial<Record<LanguageCode, Bundle>>) {
  const ipc = page(locale, language);
  const root = document.createElement("html");
  const localization = new Localization({
    instance: createTranslationInstance(),
    loadModule: async (code) => {
      const bundle = bundles[code];
      if (!bundle) throw new Error(`no ${code}`);
      return bundle;
    },
    root,
  });
  await localization.start();
  return { ipc, root, localization, t: localization.instance.t };
}

describe("choosing the language", () => {
  it.each([
    ["pt-BR", "pt"],
    ["de_AT", "de"],
    ["ZH-Hant-TW", "zh"],
    ["sv-SE", "en"],
    ["", "en"],
    ["-", "en"],
    [null, "en"],
  ])("the locale %j is the language %j", (tag, language) => {
    expect(normalizeLocale(tag)).toBe(language);
  });

  it.each([
    ["auto", "ja", "ja"],
    ["fr", "ja", "fr"],
    ["sv", "ja", "ja"],
    [undefined, "en", "en"],
  ] as const)("the setting %j on a %j system is %j", (setting, os, language) => {
    expect(resolveLanguage(setting, os)).toBe(language);
  });

  it.each([
    ["pt-BR", "auto", "pt", "Esta janela encontrou um erro."],
    ["sv-SE", "auto", "en", "This window encountered an error. Reload it to continue."],
    [null, "auto", "en", "This window encountered an error. Reload it to continue."],
    ["pt-BR", "de", "de", "Dieses Fenster hat einen Fehler."],
    ["de-DE", "ja", "en", "This window encountered an error. Reload it to continue."],
  ])("starts on a %j system with the setting %j in %j", async (locale, setting, language, text) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const { root, t, localization } = await started(locale, setting, { pt: portuguese, de: german });
    expect(root.lang).toBe(language);
    expect(t("common.windowError")).toBe(text);
    expect(localization.osLocale).toBe(locale);
    // The Japanese module is missing: logged, and the window stays in English.
    expect(logged.mock.calls.map(([message]) => message)).toEqual(setting === "ja" ? ["Could not load Kestro translations"] : []);
  });

  it("starts in the system's language when the settings cannot be read", async () => {
    const ipc = page("de-CH");
    ipc.reply("load_settings_state", () => {
      throw "SETTINGS_UNAVAILABLE";
    });
    const root = document.createElement("html");
    const localization = new Localization({ instance: createTranslationInstance(), loadModule: async () => german, root });
    await localization.start();
    expect(root.lang).toBe("de");
  });
});

describe("loading locale modules", () => {
  it("loads each module once for every asker, and forgets a failed load", async () => {
    const { loads, loadModule } = modules();
    const load = bundleLoader(loadModule);
    await expect(load("en")).resolves.toMatchObject({ common: { reloadWindow: "Reload window" } });
    const first = load("de");
    const second = load("de");
    expect(loads.map((l) => l.code)).toEqual(["de"]);
    loads[0].fail(new TypeError("Importing a module script failed."));
    await expect(first).rejects.toThrow("Importing");
    await expect(second).rejects.toThrow("Importing");
    const retry = load("de");
    expect(loads.map((l) => l.code)).toEqual(["de", "de"]);
    loads[1].finish(german);
    await expect(retry).resolves.toBe(german);
  });
});

describe("the locale modules", () => {
  it("start a Brazilian Portuguese system in Portuguese and follow a preview to French", async () => {
    const ipc = page("pt-BR");
    const root = document.createElement("html");
    const localization = new Localization({ instance: createTranslationInstance(), root });
    await localization.start();
    const t = localization.instance.t;
    expect(root.lang).toBe("pt");
    expect(t("settings.application.language.auto", { language: "Português" })).toBe("Automático (Português)");
    ipc.send("settings-preview-changed", { settings: snapshot({ language: "fr" }), patch: {}, sourceId: "settings-1" });
    await vi.waitFor(() => expect(root.lang).toBe("fr"));
    expect(t("sessions.deleteManyTitle", { count: 3 })).toBe("Supprimer 3 sessions ?");
  });

  it.each(["de", "fr", "pt", "es", "nl"] as const)("%s is its own module with the built-in empty-answer text", async (code) => {
    const bundle = await loadLocaleModule(code);
    expect(((bundle.rezadovi as Bundle).voice as Bundle).noQuestionsDetected).toBe(NO_QUESTIONS_DETECTED[code]);
    expect(bundle).not.toBe(en);
  });
});

describe("following the setting", () => {
  it("switches at a preview from another window, and the page's language with it", async () => {
    const { ipc, root, t } = await started("en-US", "auto", { ja: japanese });
    ipc.send("settings-preview-changed", { settings: snapshot({ language: "ja" }), patch: {}, sourceId: "settings-1" });
    await vi.waitFor(() => expect(root.lang).toBe("ja"));
    expect(t("common.windowError")).toBe("このウィンドウでエラーが発生しました。");
    ipc.send("settings-changed", snapshot({ language: "auto" }));
    await vi.waitFor(() => expect(root.lang).toBe("en"));
  });

  it("ends in the language asked for last when an earlier module is still loading", async () => {
    page("en-US");
    const { loads, loadModule } = modules();
    const root = document.createElement("html");
    const localization = new Localization({ instance: createTranslationInstance(), loadModule, root });
    await localization.start();
    const toGerman = localization.apply("de");
    const toJapanese = localization.apply("ja");
    loads.find((l) => l.code === "ja")?.finish(japanese);
    await toJapanese;
    loads.find((l) => l.code === "de")?.finish(german);
    await toGerman;
    expect(localization.instance.language).toBe("ja");
    expect(root.lang).toBe("ja");
    // German was added on the way and switches at once the next time.
    await localization.apply("de");
    expect(root.lang).toBe("de");
  });

  it("stays in its language when a module fails, and tries again at the next change", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    page("en-US");
    const { loads, loadModule } = modules();
    const localization = new Localization({ instance: createTranslationInstance(), loadModule, root: document.createElement("html") });
    await localization.start();
    const failing = localization.apply("de");
    loads[0].fail(new TypeError("Importing a module script failed."));
    await failing;
    expect(localization.instance.language).toBe("en");
    const retry = localization.apply("de");
    loads[1].finish(german);
    await retry;
    expect(localization.instance.language).toBe("de");
  });

  it("gives the empty-answer text in a language whose module never loaded", () => {
    const instance = createTranslationInstance();
    expect(instance.getFixedT("ko")("rezadovi.voice.noQuestionsDetected")).toBe("감지된 질문이 없습니다");
    expect(instance.getFixedT("ko")("common.reloadWindow")).toBe("Reload window");
  });
});
