// End-to-end test of a capture answer: the real program (kestro_workspace_automation), signed in to
// the fake account platform, captures the whole screen while a window of the test shows a quiz
// question. The screen's text is recognized on this machine, sent to the platform's cloud action,
// and the platform answers only a request that carries the question (workspace_app.cpp); the
// streamed answer is shown in the note and saved in a new session. A screenshot of the answer goes to
// KESTRO_E2E_ARTIFACTS. A capture hides every window of the program (Settings too) and puts each back
// where it was.
//
// Run by ctest (e2e.capture) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_XMESSAGE, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { callCommand, endAll, openSession, pause, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const XMESSAGE = process.env.KESTRO_XMESSAGE ?? "xmessage";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

const QUIZ = "Quiz: What is the capital of France?\n\nA) Berlin      B) Paris      C) Rome";
const QUIZ_FONT = "-urw-nimbus sans l-regular-r-normal--34-*-*-*-p-*-iso8859-1";
const ANSWER = "Paris is the capital of France.";
const RECORD_PREFIX = "kestro.cloud-operation.v1:";

describe("a capture answer", () => {
  let driverProcess;
  let driver;
  let appPid;
  let quizWindow;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const visibleWindows = (...search) =>
    spawnSync(XDOTOOL, ["search", "--onlyvisible", ...search], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(async () => {
    quizWindow?.kill();
    await endAll(driver, driverProcess, appPid);
  });

  it("answers the quiz question on the screen and saves the answer in a new session", async () => {
    await until(() => script("return document.querySelector('main.onboarding-screen h1') !== null;"), "the onboarding walkthrough");
    await call("onboarding_navigate", { step: 0, deferred: true });
    await until(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");

    // The workspace takes the top of the screen, the quiz the strip below it. (The window is on the
    // screen once its page has drawn, which may be after the page's content is there.)
    const [workspace] = await until(() => {
      const found = visibleWindows("--pid", String(appPid));
      return found.length > 0 ? found : null;
    }, "the workspace window is shown");
    execFileSync(XDOTOOL, ["windowmove", workspace, "0", "0"]);
    execFileSync(XDOTOOL, ["windowsize", workspace, "1280", "720"]);
    quizWindow = spawn(XMESSAGE, ["-geometry", "1200x200+40+780", "-fn", QUIZ_FONT, "-title", "Quiz", QUIZ], { stdio: "ignore" });
    await until(async () => visibleWindows("--name", "^Quiz$").length > 0, "the quiz window");
    await until(async () => (await script("return window.innerWidth;")) === 1280, "the workspace at its width");

    await script(`[...document.querySelectorAll(".workspace-launcher-action")]
      .find((button) => button.textContent.includes("Capture Entire Screen")).click();`);

    await until(
      () => script("return document.querySelector('.workspace-note-document-view')?.textContent.includes(arguments[0]) ?? false;", ANSWER),
      "the answer in the note",
      60_000,
    );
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

  it("hides every window of the program for a capture and puts each back where it was", async () => {
    const shown = () => visibleWindows("--pid", String(appPid));
    const place = (id) => execFileSync(XDOTOOL, ["getwindowgeometry", id], { encoding: "utf8" }).match(/Position: (\S+)/)[1];
    const places = () => Object.fromEntries(shown().map((id) => [id, place(id)]));
    const [workspace] = await until(() => (shown().length > 0 ? shown() : null), "the workspace", 60_000);
    execFileSync(XDOTOOL, ["windowsize", workspace, "800", "500"]);
    execFileSync(XDOTOOL, ["windowmove", workspace, "376", "210"]);
    assert.equal(await call("open_settings_window"), null);
    await until(() => visibleWindows("--all", "--pid", String(appPid), "--name", "^Kestro Settings$").length > 0, "Settings", 60_000);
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
    // The tool hears Escape once it holds the keyboard.
    const ended = await until(async () => {
      execFileSync(XDOTOOL, ["key", "Escape"]);
      return Promise.race([selection, pause(300).then(() => null)]);
    }, "the selection ended by Escape");
    assert.equal(ended, "Screen capture was cancelled");
    await backWhereItWas("a selection");
  });
});
