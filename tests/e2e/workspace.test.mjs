// End-to-end test of the workspace: the real program (kestro_workspace_automation), signed in to the
// fake account platform, shows the signed-in workspace once onboarding is put off: a new session
// with its placeholder note and the context panel. Narrowing the window closes the context panel
// and then draws the sessions sidebar over the main area; widening it brings the panel back.
// Screenshots at the three widths go to KESTRO_E2E_ARTIFACTS.
//
// Run by ctest (e2e.workspace) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

describe("the workspace of a signed-in account", () => {
  let driverProcess;
  let driver;
  let appPid;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const layout = () =>
    script(`const open = (selector) => document.querySelector(selector)?.classList.contains("is-open") ?? null;
      const overlay = (selector) => document.querySelector(selector)?.classList.contains("is-overlay") ?? null;
      return { width: window.innerWidth,
               sessions: open(".workspace-sessions-sidebar"), sessionsOverlay: overlay(".workspace-sessions-sidebar"),
               context: open(".workspace-context-sidebar"), contextOverlay: overlay(".workspace-context-sidebar") };`);

  const screenshot = (name) => saveScreenshot(driver, ARTIFACTS, name);

  async function resizeTo(width) {
    // The window is on the screen once its page has drawn, which may be after its content is there.
    const window = await until(
      () =>
        spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(appPid)], { encoding: "utf8" })
          .stdout.split("\n")
          .find(Boolean),
      "the workspace window is shown",
    );
    execFileSync(XDOTOOL, ["windowsize", window, String(width), "700"]);
    await until(async () => (await script("return window.innerWidth;")) === width, `the page is ${width} pixels wide`);
  }

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("opens on a new session once onboarding is put off", async () => {
    assert.equal((await call("account_me")).profile.email, "ada@example.com");
    await until(() => script("return document.querySelector('main.onboarding-screen h1')?.textContent === 'Grant access';"), "the onboarding walkthrough");
    await call("onboarding_navigate", { step: 0, deferred: true });
    await until(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");
    const shown = await script(`const stage = document.querySelector("main.rezadovi-stage");
      return { label: stage.getAttribute("aria-label"), platform: stage.dataset.platform,
               title: document.querySelector(".workspace-title").textContent,
               centred: document.querySelector(".workspace-title").classList.contains("is-centered"),
               launcher: document.querySelector(".workspace-launcher-intro").textContent,
               sessions: document.querySelector(".workspace-session-list-empty")?.textContent ?? null,
               context: document.querySelector(".workspace-context-sidebar h2")?.textContent ?? null };`);
    assert.deepEqual(shown, {
      label: "Kestro prompter on linux",
      platform: "linux",
      title: "Start a new session",
      centred: true,
      launcher: "Choose a mode, add context in the panel on the right, then capture a question or start listening",
      sessions: "No sessions yet",
      context: "Context",
    });
  });

  it("lays the columns out for the window's width and remembers the sidebars it closed", async () => {
    await resizeTo(1168);
    await until(async () => (await layout()).context === true, "both sidebars open");
    assert.deepEqual(await layout(), { width: 1168, sessions: true, sessionsOverlay: false, context: true, contextOverlay: false });
    await screenshot("workspace-1168.png");

    await resizeTo(900);
    await until(async () => (await layout()).context === false, "the context panel closes");
    assert.deepEqual(await layout(), { width: 900, sessions: true, sessionsOverlay: false, context: false, contextOverlay: false });
    await until(async () => (await call("load_settings_state")).rezadovi.workspaceContextSidebarOpen === false, "the closed panel is saved");
    await screenshot("workspace-900.png");

    await resizeTo(600);
    await until(async () => (await layout()).sessionsOverlay === true, "the sessions sidebar is drawn over the note");
    assert.deepEqual(await layout(), { width: 600, sessions: true, sessionsOverlay: true, context: false, contextOverlay: false });
    await screenshot("workspace-600.png");

    await resizeTo(1168);
    await until(async () => (await layout()).context === true, "the context panel comes back");
    await until(async () => (await call("load_settings_state")).rezadovi.workspaceContextSidebarOpen === true, "the reopened panel is saved");
  });
});
