// Accessibility of every view and dialog in the real windows: the real program
// (kestro_workspace_automation, started signed out against the fake account platform) is walked
// through the sign-in screen, onboarding, the workspace with its context panel, Focus Mode with its
// settings popover, the upgrade dialog, the Settings window's four tabs with a select menu, the reset
// dialog and a toast, and the About window. Each one, in the light and in the dark theme, is run through
// axe-core's colour-contrast and name rules in the page itself (WebKitGTK), and a screenshot of it
// goes to KESTRO_E2E_ARTIFACTS. A failure names the rule and the element. The theme is changed in
// the settings between the two looks, so one program start serves both.
//
// Run by ctest (e2e.accessibility) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");
const CODE = "246810";
const THEMES = ["light", "dark"];

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// Contrast, and every rule that wants a control, image or landmark to have a name.
const RULES = [
  "color-contrast",
  "button-name",
  "link-name",
  "label",
  "select-name",
  "image-alt",
  "input-image-alt",
  "input-button-name",
  "svg-img-alt",
  "role-img-alt",
  "aria-command-name",
  "aria-dialog-name",
  "aria-input-field-name",
  "aria-meter-name",
  "aria-progressbar-name",
  "aria-toggle-field-name",
  "aria-tooltip-name",
  "document-title",
];

describe("every view and dialog in both themes", () => {
  let driverProcess;
  let driver;
  let appPid;
  let main;
  const checked = [];

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const button = (text) => within(driver.findElement(By.xpath(`//button[normalize-space(.)="${text}"]`)), `finding the button ${text}`);
  const click = async (css) => within((await within(driver.findElement(By.css(css)), `finding ${css}`)).click(), `clicking ${css}`);
  const shown = (css) => script(`return document.querySelector(${JSON.stringify(css)}) !== null;`);

  /** Waits until the page shows `theme` and nothing on it moves any more. */
  async function settle(theme) {
    await until(() => script(`return document.documentElement.dataset.theme === ${JSON.stringify(theme)};`), `the ${theme} theme`);
    await until(
      // A spinner turns for good; anything else that moves is waited for.
      () =>
        script(`return document.fonts.status === "loaded" &&
          document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity);`),
      "the page at rest",
    );
  }

  /** The rules' violations on this page, one line each, naming the rule and the element. */
  async function violations() {
    if (!(await script("return typeof window.axe === 'object';"))) await script(AXE_SOURCE);
    const found = await within(
      driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         axe.run(document, { runOnly: { type: "rule", values: arguments[0] }, resultTypes: ["violations"] })
           .then((result) => done(result.violations.flatMap((rule) => rule.nodes.map((node) =>
             rule.id + ": " + node.target.join(" ") + " " + JSON.stringify(node.html.slice(0, 160)) + " (" +
             node.failureSummary.replace(/\\s+/g, " ").trim() + ")"))),
                 (error) => done(["axe failed: " + error]));`,
        RULES,
      ),
      "running axe-core",
    );
    return found;
  }

  /** The settings that give a page `theme`. Focus Mode has a dark look of its own as well. */
  const themePatch = (theme) => ({ application: { theme }, focusMode: { darkMode: theme === "dark" } });

  /** Checks the page as it is now in each theme (the theme is changed in the settings, which every
   * window follows), with a screenshot of each. Ends in the light theme. */
  async function check(name, prepare = async () => {}) {
    const faults = [];
    for (const theme of THEMES) {
      await call("save_settings_state", { patch: themePatch(theme) });
      await prepare(theme);
      await settle(theme);
      await saveScreenshot(driver, ARTIFACTS, `a11y-${name}-${theme}.png`);
      faults.push(...(await violations()).map((line) => `${name}, ${theme}: ${line}`));
    }
    await call("save_settings_state", { patch: themePatch("light") });
    await settle("light");
    checked.push(name);
    assert.deepEqual(faults, [], `${name} has accessibility faults`);
  }

  async function openWindow(command) {
    const before = await within(driver.getAllWindowHandles(), "listing windows");
    await call(command);
    const handle = await until(
      async () => (await within(driver.getAllWindowHandles(), "listing windows")).find((candidate) => !before.includes(candidate)),
      `the window of ${command}`,
    );
    await within(driver.switchTo().window(handle), "switching windows");
  }

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    process.env.KESTRO_E2E_SIGNED_OUT = "1";
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
    main = await within(driver.getWindowHandle(), "reading the window handle");
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("the sign-in screen", async () => {
    await until(() => script("return document.querySelector('main h1')?.textContent === 'Welcome to Kestro';"), "the sign-in screen");
    await check("sign-in");
  });

  it("onboarding", async () => {
    await within((await within(driver.findElement(By.css("input[type=email]")), "the address field")).sendKeys("ada@example.com"), "typing the address");
    await within((await button("Send code")).click(), "sending the code");
    await until(() => shown(".email-code-slot"), "the code field");
    for (const [slot, digit] of [...CODE].entries()) {
      const input = await within(driver.findElement(By.css(`.email-code-slot:nth-child(${slot + 1})`)), `code slot ${slot + 1}`);
      await within(input.sendKeys(digit), `typing digit ${slot + 1}`);
    }
    await within((await button("Sign in")).click(), "signing in");
    await until(() => script("return document.querySelector('main h1')?.textContent === 'Grant access';"), "the onboarding walkthrough");
    await check("onboarding");
  });

  it("the workspace with its context panel", async () => {
    await call("onboarding_navigate", { step: 0, deferred: true });
    await until(() => shown("main.rezadovi-stage"), "the workspace");
    await until(() => shown(".workspace-context-sidebar.is-open"), "the context panel");
    await check("workspace");
  });

  it("Focus Mode and its settings popover", async () => {
    await until(() => script(`return !document.querySelector(".workspace-focus-toggle").disabled;`), "the Focus Mode switch");
    await click(".workspace-focus-toggle");
    await until(() => script(`return document.querySelector(".rezadovi-shell")?.classList.contains("is-focus-mode") ?? false;`), "Focus Mode");
    await check("focus-mode");
    await click(".workspace-focus-settings");
    await until(() => shown(".focus-mode-popover"), "the Focus Mode settings");
    await check("focus-mode-settings", async () => {
      if (!(await shown(".focus-mode-popover"))) await click(".workspace-focus-settings");
    });
    await script(`document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
    await until(async () => !(await shown(".focus-mode-popover")), "the popover closes");
    await until(() => script(`return !document.querySelector(".workspace-focus-toggle").disabled;`), "the Focus Mode switch");
    await click(".workspace-focus-toggle");
    await until(() => script(`return !document.querySelector(".rezadovi-shell")?.classList.contains("is-focus-mode");`), "the normal mode");
  });

  it("the upgrade dialog", async () => {
    const owner = (await call("account_me")).profile.user_id;
    await call("open_pro_window", { owner, reason: "upgrade" });
    await until(() => shown(".pro-dialog"), "the upgrade dialog");
    await until(() => script(`return document.querySelector(".pro-dialog .pro-loading") === null;`), "the offer loaded or refused");
    await check("upgrade-dialog");
    await click(".pro-close");
    await until(async () => !(await shown(".pro-dialog")), "the dialog closes");
  });

  it("the Settings window: its tabs, the reset dialog and a toast", async () => {
    await openWindow("open_settings_window");
    try {
      await until(() => shown('[role="tablist"][aria-label="Settings sections"]'), "the Settings tabs");
      await until(() => script(`return document.querySelector('[aria-label="Loading settings"]') === null;`), "the settings loaded");
      // The update row shows the workspace's update status as a notice when the App tab opens (in
      // this build the check fails). A notice shows for three seconds, and on a loaded machine two
      // polls can be further apart than that: the page holds each notice the moment it appears, as
      // a pointer entering it would, until the pointer itself rests on it.
      await script(`
        const hold = () => document.querySelector(".mode-toast")?.dispatchEvent(new PointerEvent("pointerover", { bubbles: true }));
        window.holdNotices = new MutationObserver(hold);
        window.holdNotices.observe(document.body, { childList: true, subtree: true });`);
      for (const tab of ["Account", "App", "Shortcuts", "About"]) {
        await script(`document.querySelector('[role="tab"][aria-label=${JSON.stringify(tab)}]').click();`);
        await until(() => script(`return document.querySelector('[role="tab"][aria-label=${JSON.stringify(tab)}]').getAttribute("aria-selected") === "true";`), `the ${tab} tab`);
        // From here on the held notice is part of every view, so no check sees it come or go.
        // A hang guard: the failed check's notice waits for the resolver's answer, slow on a loaded machine.
        if (tab === "App") await until(() => shown(".mode-toast"), "the update notice", 60_000);
        if (tab === "About") await until(() => script("return document.querySelector('.about-version')?.textContent?.startsWith('Version 0') ?? false;"), "the version");
        await check(`settings-${tab.toLowerCase()}`);
      }

      // A select menu's popup, as every menu draws it.
      await script(`document.querySelector('[role="tab"][aria-label="App"]').click();`);
      const languages = async () => {
        if (await shown(".app-select-popup:not([data-closed])")) return;
        await click('[aria-label="Application language"]');
        await until(() => shown(".app-select-popup:not([data-closed])"), "the language menu");
      };
      await languages();
      await check("settings-language-menu", languages);
      await click('[aria-label="Application language"]');
      await until(async () => !(await shown(".app-select-popup:not([data-closed])")), "the language menu closes");

      // The update notice lies below the tab bar, and the pointer rests on it so that it stays.
      const toast = async () => {
        await within(driver.actions({ async: true }).move({ origin: driver.findElement(By.css(".mode-toast")) }).perform(), "resting on the notice");
        await script("window.holdNotices.disconnect();");
      };
      await toast();
      const clear = await script(`const toast = document.querySelector(".mode-toast").getBoundingClientRect();
        const bar = document.querySelector(".settings-toolbar").getBoundingClientRect();
        return toast.top >= bar.bottom;`);
      assert.equal(clear, true, "the toast covers the tab bar");
      await check("settings-toast", toast);

      // The reset dialog is checked alone: the pointer leaves the notice and it goes.
      const reset = await button("Reset All Settings…");
      await script("arguments[0].scrollIntoView({ block: 'center' });", reset);
      await within(driver.actions({ async: true }).move({ origin: reset }).perform(), "leaving the notice");
      await until(async () => !(await shown(".mode-toast")), "the notice goes");
      await within(reset.click(), "opening the reset dialog");
      await until(() => shown('[role="alertdialog"]'), "the reset dialog");
      await check("settings-reset");
      await within((await button("Cancel")).click(), "cancelling the reset");
    } finally {
      await within(driver.switchTo().window(main), "switching back to the workspace");
    }
  });

  it("the About window", async () => {
    await openWindow("open_about_window");
    try {
      await until(() => script("return document.querySelector('.about-version')?.textContent?.startsWith('Version 0') ?? false;"), "the About window");
      await check("about");
    } finally {
      await within(driver.switchTo().window(main), "switching back to the workspace");
    }
  });

  it("walked every view", () => {
    assert.deepEqual(checked, [
      "sign-in",
      "onboarding",
      "workspace",
      "focus-mode",
      "focus-mode-settings",
      "upgrade-dialog",
      "settings-account",
      "settings-app",
      "settings-shortcuts",
      "settings-about",
      "settings-language-menu",
      "settings-toast",
      "settings-reset",
      "about",
    ]);
  });
});
