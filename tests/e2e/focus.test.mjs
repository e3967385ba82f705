// End-to-end test of Focus Mode, Stealth and the global shortcuts in the real program
// (kestro_workspace_automation, signed in to the fake account platform): the default Focus Mode
// shortcut, pressed on the X display, switches the window to the compact panel, whose frame and the
// normal one are kept in their sections; the toolbar button switches back; Stealth turns on at once
// and off only after the confirmation. Screenshots go to KESTRO_E2E_ARTIFACTS.
//
// Run by ctest (e2e.focus) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

describe("Focus Mode and Stealth in the workspace", () => {
  let driverProcess;
  let driver;
  let appPid;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const settings = () => call("load_settings_state");
  const focusActive = () => script(`return document.querySelector(".rezadovi-shell")?.classList.contains("is-focus-mode") ?? null;`);
  const click = (selector) => within(driver.findElement(By.css(selector)).click(), `clicking ${selector}`);

  const screenshot = (name) => saveScreenshot(driver, ARTIFACTS, name);

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
    await call("onboarding_navigate", { step: 0, deferred: true });
    await until(() => script("return document.querySelector('.workspace-focus-controls') !== null;"), "the workspace with its Focus Mode controls");
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("enters Focus Mode on its shortcut and leaves it from the toolbar, keeping both frames", async () => {
    // Every default shortcut registered: no notice of unavailable shortcuts.
    await until(async () => (await call("get_workspace_focus_mode")) === false, "the window in its normal mode");
    const before = (await settings()).focusMode;
    const normalWidth = await script("return window.innerWidth;");
    // The page registers its shortcuts one at a time after it starts, and the test cannot ask whether
    // the key is held yet: the key is pressed again only when 5 s after a press no switch has begun
    // (the toggle is disabled during one), which a press that found the key held does at once.
    const switchIdle = () => script(`return !document.querySelector(".workspace-focus-toggle").disabled;`);
    for (let press = 0; press < 4; press += 1) {
      execFileSync(XDOTOOL, ["key", "--clearmodifiers", "ctrl+alt+f"]);
      const began = await until(async () => (await focusActive()) === true || !(await switchIdle()), "a switch after the shortcut", 5_000)
        .then(() => true, () => false);
      if (began) break;
    }
    await until(async () => (await focusActive()) === true, "Focus Mode after the shortcut");
    assert.equal(await call("get_workspace_focus_mode"), true);
    assert.equal(await script(`return document.querySelector(".mode-toast")?.textContent ?? null;`), null);
    await until(async () => (await settings()).rezadovi.workspaceWidth === normalWidth, "the normal frame kept");
    await until(async () => (await script("return window.innerWidth;")) === before.width, "the Focus Mode frame");
    await screenshot("focus-mode.png");

    await until(() => script(`return !document.querySelector(".workspace-focus-toggle").disabled;`), "the switch finished");
    await click(".workspace-focus-toggle");
    await until(async () => (await focusActive()) === false, "the normal mode after the toolbar button");
    assert.equal(await call("get_workspace_focus_mode"), false);
    const after = (await settings()).focusMode;
    assert.equal(after.width, before.width);
    assert.equal(after.height, before.height);
  });

  it("turns Stealth on at once and off after the confirmation", async () => {
    await click(".workspace-stealth-toggle");
    await until(async () => (await settings()).application.stealthMode === true, "Stealth saved on");
    await until(() => script(`return document.querySelector(".stealth-glow") !== null;`), "the Stealth glow");
    await screenshot("stealth-on.png");
    // The Stealth notice lies over the toolbar until it leaves.
    await until(() => script(`return document.querySelector(".mode-toast") === null;`), "the Stealth notice gone");
    await click(".workspace-stealth-toggle");
    await until(() => script(`return document.querySelector("[role=alertdialog]") !== null;`), "the confirmation");
    const buttons = await script(`return [...document.querySelectorAll("[role=alertdialog] button")].map((b) => b.textContent);`);
    assert.deepEqual(buttons, ["Keep Stealth", "Turn Off"]);
    await within(
      driver.executeScript(`[...document.querySelectorAll("[role=alertdialog] button")].find((b) => b.textContent === "Turn Off").click();`),
      "confirming",
    );
    await until(async () => (await settings()).application.stealthMode === false, "Stealth saved off");
  });
});
