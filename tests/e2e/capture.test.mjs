// End-to-end test of a capture answer: the real program (kestro_workspace_automation), signed in to
// the fake account platform, captures the whole screen while a window of the test shows a quiz
// question. The screen's text is recognized on this machine, sent to the platform's cloud action,
// and the platform answers only a request that carries the question (workspace_app.cpp); the
// streamed answer is shown in the note and saved in a new session. A screenshot of the answer goes to
// KESTRO_E2E_ARTIFACTS.
//
// Run by ctest (e2e.capture) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_XMESSAGE, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { showQuizBelowWorkspace } from "./fixtures.mjs";
import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const XMESSAGE = process.env.KESTRO_XMESSAGE ?? "xmessage";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

const ANSWER = "Paris is the capital of France.";
const RECORD_PREFIX = "kestro.cloud-operation.v1:";

describe("a capture answer", () => {
  let driverProcess;
  let driver;
  let appPid;
  let quizWindow;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");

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

    // The workspace takes the top of the screen, the quiz the strip below it.
    quizWindow = await showQuizBelowWorkspace(driver, { xdotool: XDOTOOL, xmessage: XMESSAGE, appPid });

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
});
