// End-to-end test of a capture answer: the real program (kestro_workspace_automation), signed in to
// the fake account platform, captures the whole screen while a window of the test shows a quiz
// question. The screen's text is recognized on this machine, sent to the platform's cloud action,
// and the platform answers only a request that carries the question (workspace_app.cpp); the
// streamed answer is shown in the note and saved in a new session. Then a window asks for the long
// essay, which the platform answers with over 6 MB in a flood of small deltas, a formula nested
// 3,000 deep and a link: the whole essay is shown and saved, the formula shows as its source (also
// once the page is reloaded from the saved sessions), and the link opens in the desktop's browser
// (here a handler of the test's that notes the address).
// Screenshots go to KESTRO_E2E_ARTIFACTS. A capture hides every window of the program (Settings
// too) and puts each back where it was.
//
// Run by ctest (e2e.capture) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_XMESSAGE, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { QUIZ_FONT, showQuizBelowWorkspace, visibleWindows } from "./fixtures.mjs";
import { callCommand, endAll, openSession, pause, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const XMESSAGE = process.env.KESTRO_XMESSAGE ?? "xmessage";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

const ANSWER = "Paris is the capital of France.";
const RECORD_PREFIX = "kestro.cloud-operation.v1:";
const ESSAY_REQUEST = "Please write the long essay";
const ESSAY_LINK = "https://example.com/essay-guide";
const ESSAY_END = "END OF THE ESSAY";

/** Makes a handler of the test's own the desktop's browser for https addresses (in the private XDG
 * folders of the display wrapper); returns the file where it notes each address it is given. */
function installBrowser() {
  const data = process.env.XDG_DATA_HOME;
  const config = process.env.XDG_CONFIG_HOME;
  assert.ok(data && config, "the test runs with private XDG folders");
  const opened = join(data, "opened-addresses.txt");
  const browser = join(data, "e2e-browser");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(browser, 0o755);
  mkdirSync(join(data, "applications"), { recursive: true });
  writeFileSync(
    join(data, "applications", "kestro-e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=E2E browser\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`,
  );
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=kestro-e2e-browser.desktop\n");
  return opened;
}

describe("a capture answer", () => {
  let driverProcess;
  let driver;
  let appPid;
  let quizWindow;
  let essayWindow;
  let openedAddresses;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    openedAddresses = installBrowser();
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(async () => {
    quizWindow?.kill();
    essayWindow?.kill();
    await endAll(driver, driverProcess, appPid);
  });

  it("answers the quiz question on the screen and saves the answer in a new session", async () => {
    await until(() => script("return document.querySelector('main.onboarding-screen h1') !== null;"), "the onboarding walkthrough");
    await call("onboarding_navigate", { step: 0, deferred: true });
    await until(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");

    // The workspace takes the top of the screen, the quiz the strip below it.
    quizWindow = await showQuizBelowWorkspace(driver, { xdotool: XDOTOOL, xmessage: XMESSAGE, appPid });

    await script(`[...document.querySelectorAll(".workspace-launcher-action")]
      .find((button) => button.textContent.includes("Capture Entire Screen")).click();`);

    await until(
      () => script("return document.querySelector('.workspace-note-document-view')?.textContent.includes(arguments[0]) ?? false;", ANSWER),
      "the answer in the note",
      60_000,
    ).catch(async (error) => {
      const page = await script("return document.body.innerText;").catch((failure) => `unread: ${failure.message}`);
      await saveScreenshot(driver, ARTIFACTS, "capture-failure.png").catch(() => {});
      throw new Error(`${error.message}\npage:\n${page}`);
    });
    const shown = await script(`return { title: document.querySelector(".workspace-title").textContent,
      badge: document.querySelector(".workspace-note-document-view .workspace-note-mode-badge")?.textContent ?? null,
      question: document.querySelector(".workspace-note-document-view")?.textContent.includes("What is the capital of France?") ?? false,
      pending: document.querySelector(".workspace-note-pending-capture") !== null };`);
    assert.deepEqual(shown, { title: "Geography quiz", badge: "Capture", question: true, pending: false });

    // Saved in the program's sessions, and the cloud operation settled once it was.
    await until(async () => {
      const state = await call("apply_sessions_mutations", { mutations: [] });
      const sessions = state?.sessions ?? state?.state?.sessions ?? [];
      return sessions.some((session) => session.text.includes(ANSWER) && session.cloudActionIds?.length === 1);
    }, "the answer in the saved sessions");
    await until(
      async () => (await script("return Object.keys(localStorage).filter((key) => key.startsWith(arguments[0])).length;", RECORD_PREFIX)) === 0,
      "the cloud operation settled",
    );
    await saveScreenshot(driver, ARTIFACTS, "capture-answer.png");
  });

  it("shows and saves an essay of over 6 MB, keeps a formula it cannot typeset as its source and opens its link", async () => {
    quizWindow.kill();
    await until(async () => visibleWindows(XDOTOOL, "--name", "^Quiz$").length === 0, "the quiz window gone");
    essayWindow = spawn(XMESSAGE, ["-geometry", "1200x200+40+780", "-fn", QUIZ_FONT, "-title", "Essay", ESSAY_REQUEST], { stdio: "ignore" });
    await until(async () => visibleWindows(XDOTOOL, "--name", "^Essay$").length > 0, "the essay window");

    // The quiz's session is shown: its footer captures into it.
    await script(`[...document.querySelectorAll(".workspace-capture-buttons button")]
      .find((button) => button.textContent.trim() === "Capture").click();`);
    // The longest time the page's main thread was held while the essay streamed in and rendered:
    // printed, not asserted (a figure of the machine as much as of the page).
    await script(`let last = performance.now();
      window.essayLongestHold = 0;
      window.essayHolds = setInterval(() => {
        const now = performance.now();
        window.essayLongestHold = Math.max(window.essayLongestHold, now - last);
        last = now;
      }, 10);`);
    await until(
      () => script("return document.querySelector('.workspace-note-document-view')?.textContent.includes(arguments[0]) ?? false;", ESSAY_END),
      "the end of the essay in the note",
      120_000,
    );
    const held = await script("clearInterval(window.essayHolds); return Math.round(window.essayLongestHold);");
    console.log(`the longest hold of the page's main thread while the essay arrived: ${held} ms`);
    const shown = await script(`const view = document.querySelector(".workspace-note-document-view");
      return { recovery: document.querySelector(".app-recovery-screen") !== null,
        formula: view.querySelector(".markdown-math")?.textContent.slice(0, 12) ?? null,
        typeset: view.querySelector(".markdown-math .katex") !== null,
        link: view.querySelector("a.markdown-link")?.getAttribute("href") ?? null };`);
    assert.deepEqual(shown, { recovery: false, formula: "\\frac{\\frac{", typeset: false, link: ESSAY_LINK });
    await saveScreenshot(driver, ARTIFACTS, "capture-essay.png");

    // Away from the view, the essay's windows keep only their height: the page holds a few hundred
    // of its thousands of paragraphs, and the middle of the essay shows its text once scrolled to.
    const paragraphs = await script("return document.querySelectorAll('.workspace-note-document-view .markdown-answer p').length;");
    assert.ok(paragraphs < 1000, `${paragraphs} of the essay's paragraphs in the page`);
    await script(`const area = document.querySelector(".workspace-note-scroll");
      area.dispatchEvent(new WheelEvent("wheel", { bubbles: true }));
      area.scrollTop = area.scrollHeight / 2;`);
    await until(
      () =>
        script(`const box = document.querySelector(".workspace-note-scroll").getBoundingClientRect();
          const shown = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return shown?.closest(".markdown-answer") != null && shown.textContent.includes("An essay goes on");`),
      "the essay's text in the middle of the note",
    );

    await until(async () => {
      const state = await call("apply_sessions_mutations", { mutations: [] });
      const sessions = state?.sessions ?? state?.state?.sessions ?? [];
      return sessions.some((session) => session.text.length > 6_000_000 && session.text.includes(ESSAY_END));
    }, "the essay in the saved sessions", 60_000);

    await script(`document.querySelector(".workspace-note-document-view a.markdown-link").click();`);
    await until(() => existsSync(openedAddresses) && readFileSync(openedAddresses, "utf8").includes(ESSAY_LINK), "the link opened in the browser");
    assert.equal(readFileSync(openedAddresses, "utf8"), `${ESSAY_LINK}\n`);

    // Reopened from the saved sessions in a reloaded page, the essay shows the same way.
    await script("window.beforeReload = true; location.reload();");
    // The reloaded page (not the one going away) lists the essay's session; the list may draw a
    // title before the others, so the essay's session is waited for by its own.
    await until(
      () => script(`return !window.beforeReload && [...document.querySelectorAll(".workspace-session-title")].some((button) => button.textContent.includes("Geography quiz"));`),
      "the essay's session in the reloaded list",
    );
    await script(`[...document.querySelectorAll(".workspace-session-title")]
      .find((button) => button.textContent.includes("Geography quiz")).click();`);
    await until(
      () => script("return document.querySelector('.workspace-note-document-view')?.textContent.includes(arguments[0]) ?? false;", ESSAY_END),
      "the essay in the reopened note",
      120_000,
    );
    const reopened = await script(`const view = document.querySelector(".workspace-note-document-view");
      return { recovery: document.querySelector(".app-recovery-screen") !== null,
        formula: view.querySelector(".markdown-math")?.textContent.slice(0, 12) ?? null };`);
    assert.deepEqual(reopened, { recovery: false, formula: "\\frac{\\frac{" });
  });

  it("hides every window of the program for a capture and puts each back where it was", async () => {
    const shown = () => visibleWindows(XDOTOOL, "--pid", String(appPid));
    const place = (id) => execFileSync(XDOTOOL, ["getwindowgeometry", id], { encoding: "utf8" }).match(/Position: (\S+)/)[1];
    const places = () => Object.fromEntries(shown().map((id) => [id, place(id)]));
    const [workspace] = await until(() => (shown().length > 0 ? shown() : null), "the workspace", 60_000);
    execFileSync(XDOTOOL, ["windowsize", workspace, "800", "500"]);
    execFileSync(XDOTOOL, ["windowmove", workspace, "376", "210"]);
    assert.equal(await call("open_settings_window"), null);
    await until(() => visibleWindows(XDOTOOL, "--all", "--pid", String(appPid), "--name", "^Kestro Settings$").length > 0, "Settings", 60_000);
    await until(() => place(workspace) === "376,210", "the workspace in its place");
    const before = places();
    assert.equal(Object.keys(before).length, 2, JSON.stringify(before));

    const capture = (mode) =>
      within(
        driver.executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           fetch("ipc://localhost/autopilot_capture_content", { method: "POST", headers: { "Content-Type": "application/json" },
                 body: JSON.stringify({ captureMode: arguments[0], captureWindow: "main" }) })
             .then((r) => r.text()).then(done, (e) => done(JSON.stringify("failed: " + e)));`,
          mode,
        ),
        `a capture of mode ${mode}`,
        120_000,
      ).then((text) => JSON.parse(text));

    // The whole screen at once.
    const screen = await capture("screenInstant");
    assert.equal(typeof screen.captureId, "string", JSON.stringify(screen));
    const backWhereItWas = (after) =>
      until(() => JSON.stringify(places()) === JSON.stringify(before), `every window back where it was after ${after}`).catch(
        (error) => assert.fail(`${error.message}: ${JSON.stringify(places())}, not ${JSON.stringify(before)}`),
      );
    await backWhereItWas("a capture of the screen");

    // A region chosen with the selection tool, which reads the screen as it is: while it waits for
    // the drag, no window of the program is on the screen; Escape ends it.
    const selection = capture("selection");
    await until(() => shown().length === 0, "every window hidden for the selection");
    // The tool hears Escape once it holds the keyboard. An Escape pressed after the tool has ended
    // would reach the program's windows as they come back, and the Settings window closes on
    // Escape: it is pressed only while the tool, a child of the program, still runs.
    const toolRuns = () => spawnSync("pgrep", ["-P", String(appPid), "-x", "maim"]).status === 0;
    const ended = await until(async () => {
      if (toolRuns()) execFileSync(XDOTOOL, ["key", "Escape"]);
      return Promise.race([selection, pause(300).then(() => null)]);
    }, "the selection ended by Escape");
    assert.equal(ended, "Screen capture was cancelled");
    await backWhereItWas("a selection");
  });
});
