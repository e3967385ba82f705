// End-to-end test of the own-key road in both configurations of the program.
//
// Debug configuration (kestro_workspace_automation_debug, signed in to the fake account platform,
// its own-key engine pointed at a fake AI vendor on 127.0.0.1; workspace_app.cpp): the Settings
// window shows its debug pane; a Groq key entered there makes the workspace answer captures with
// it. The whole screen is captured while a window of the test shows a quiz question; the vendor
// streams the answer as chat-completion chunks, only to a request that carries the question; the
// answer is shown and saved in a new session, the performance log holds the streamed request, and
// regenerating the answer asks the vendor again.
//
// Release configuration (kestro_workspace_automation, the same libraries): every entry into the
// own-key engine refuses with BYOK_DEBUG_ONLY, a refused answer leaves the capture to the cloud
// road, and the Settings window has no debug pane.
//
// Run by ctest (e2e.own_key) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION (the debug program), KESTRO_APP_RELEASE, KESTRO_WEBDRIVER, KESTRO_XDOTOOL,
// KESTRO_XMESSAGE, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const DEBUG_APP = process.env.KESTRO_APP_AUTOMATION;
const RELEASE_APP = process.env.KESTRO_APP_RELEASE;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const XMESSAGE = process.env.KESTRO_XMESSAGE ?? "xmessage";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

const QUIZ = "Quiz: What is the capital of France?\n\nA) Berlin      B) Paris      C) Rome";
const QUIZ_FONT = "-urw-nimbus sans l-regular-r-normal--34-*-*-*-p-*-iso8859-1";
const ANSWER = "Paris is the capital of France.";
const KEY = "gsk_e2e_own_key";
const MODEL = "qwen/qwen3.6-27b";

/** The program started by a fresh WebDriver session with data, settings and an instance lock of its
 * own (in the display wrapper's private HOME, which the wrapper removes), and what the test does
 * with it. */
async function start(binary, name) {
  const folders = mkdtempSync(join(homedir(), `${name}-`));
  for (const folder of ["data", "config", "cache", "runtime"]) mkdirSync(join(folders, folder), { mode: 0o700 });
  const started = await startWebDriver(WEBDRIVER, {
    XDG_DATA_HOME: join(folders, "data"),
    XDG_CONFIG_HOME: join(folders, "config"),
    XDG_CACHE_HOME: join(folders, "cache"),
    XDG_RUNTIME_DIR: join(folders, "runtime"),
  });
  const driver = await openSession(started.url, binary);
  const program = {
    driverProcess: started.process,
    driver,
    pid: programPid(started.process, binary),
    data: join(folders, "data", "app.kestro.desktop"),
  };
  program.call = (command, args = {}) => callCommand(driver, command, args);
  program.script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  return program;
}

async function enterWorkspace(program) {
  await until(() => program.script("return document.querySelector('main.onboarding-screen h1') !== null;"), "the onboarding walkthrough");
  await program.call("onboarding_navigate", { step: 0, deferred: true });
  await until(() => program.script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");
}

/** Opens the Settings window and switches the session to its page; returns the main window's handle. */
async function openSettings(program) {
  const { driver } = program;
  const main = await within(driver.getWindowHandle(), "reading the window");
  const before = await within(driver.getAllWindowHandles(), "listing windows");
  await program.call("open_settings_window");
  const settings = await until(
    async () => (await within(driver.getAllWindowHandles(), "listing windows")).find((handle) => !before.includes(handle)),
    "the Settings window's page",
  );
  await within(driver.switchTo().window(settings), "switching to the Settings window");
  await until(() => program.script("return document.querySelector('[role=tablist]') !== null && !document.querySelector('[aria-label=\"Loading settings\"]');"), "the Settings view");
  return main;
}

const tabNames = (program) => program.script("return [...document.querySelectorAll('[role=tab]')].map((tab) => tab.getAttribute('aria-label'));");

/** The lines of the program's performance log, once one of them matches `wanted`. */
async function performanceEvents(program, wanted) {
  const file = join(program.data, "ai-performance.jsonl");
  return until(() => {
    if (!existsSync(file)) return null;
    const events = readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    return events.some(wanted) ? events : null;
  }, "the performance log");
}

describe("the own-key road", () => {
  let program;
  let quizWindow;

  after(async () => {
    quizWindow?.kill();
    if (program) await endAll(program.driver, program.driverProcess, program.pid);
  });

  it("in the debug configuration answers a capture with the key entered in the debug pane, streamed from the vendor", async () => {
    assert.ok(DEBUG_APP, "KESTRO_APP_AUTOMATION names the debug program");
    mkdirSync(ARTIFACTS, { recursive: true });
    program = await start(DEBUG_APP, "own-key-debug");
    const { driver, script } = program;
    await enterWorkspace(program);
    assert.deepEqual(await program.call("debug_backend_status"), { selected: "production", local_available: false, local_active: false });

    // The key goes in through the Settings window's debug pane.
    const main = await openSettings(program);
    // The Debug tab follows once the page has read the debug status, after the window is shown.
    const tabs = await until(async () => {
      const names = await tabNames(program);
      return names.includes("Debug") ? names : null;
    }, "the Debug tab");
    assert.deepEqual(tabs, ["Account", "App", "Shortcuts", "About", "Debug"]);
    await script("document.querySelector('[role=tab][aria-label=Debug]').click();");
    await until(() => script("return document.body.textContent.includes('AI Routing') && document.body.textContent.includes('Now: e2e-model');"), "the AI routing section");
    await until(() => script("return document.body.textContent.includes('No key stored');"), "the own-key providers");
    const field = await within(driver.findElement(By.css("input[aria-label='Groq API key']")), "finding the key field");
    await within(field.sendKeys(KEY), "typing the key");
    await script("[...document.querySelectorAll('button')].find((button) => button.textContent === 'Save Key').click();");
    await until(() => script("return document.body.textContent.includes('A key of " + KEY.length + " characters is stored');"), "the key stored");
    assert.ok(await script("return document.body.textContent.includes('Ready: capture answers use this provider');"));
    await saveScreenshot(driver, ARTIFACTS, "settings-debug-pane.png");
    await within(driver.switchTo().window(main), "switching back to the workspace");

    // With the key ready, captures leave the cloud road.
    const status = await program.call("autopilot_status");
    assert.deepEqual([status.cloudConfigured, status.apiKeyConfigured, status.supportedOutputLanguages?.includes("en")], [false, true, true]);
    const byok = JSON.parse(readFileSync(join(program.data, "byok.json"), "utf8"));
    assert.deepEqual([byok.activeProvider, byok.groq.apiKeyLength, byok.groq.selectedModel, "apiKey" in byok.groq], ["groq", KEY.length, MODEL, false]);
    assert.ok(!readFileSync(join(program.data, "byok.json"), "utf8").includes(KEY), "the key is kept out of the file");

    // The window is on the screen once its page has drawn.
    const workspace = await until(
      () => spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(program.pid)], { encoding: "utf8" }).stdout.split("\n").find(Boolean),
      "the workspace window is shown",
    );
    execFileSync(XDOTOOL, ["windowmove", workspace, "0", "0"]);
    execFileSync(XDOTOOL, ["windowsize", workspace, "1280", "720"]);
    quizWindow = spawn(XMESSAGE, ["-geometry", "1200x200+40+780", "-fn", QUIZ_FONT, "-title", "Quiz", QUIZ], { stdio: "ignore" });
    await until(
      async () => spawnSync(XDOTOOL, ["search", "--onlyvisible", "--name", "^Quiz$"], { encoding: "utf8" }).stdout.trim() !== "",
      "the quiz window",
    );
    await until(async () => (await script("return window.innerWidth;")) === 1280, "the workspace at its width");

    await script(`[...document.querySelectorAll(".workspace-launcher-action")]
      .find((button) => button.textContent.includes("Capture Entire Screen")).click();`);
    await until(
      () => script("return document.querySelector('.workspace-note-document-view')?.textContent.includes(arguments[0]) ?? false;", ANSWER),
      "the answer in the note",
      60_000,
    );
    assert.equal(await script("return document.querySelector('.workspace-title').textContent;"), "Geography quiz");

    // Saved in the program's sessions, as an answer of the own key's model (no cloud action).
    await until(async () => {
      const state = await program.call("apply_sessions_mutations", { mutations: [] });
      const sessions = state?.sessions ?? state?.state?.sessions ?? [];
      return sessions.some(
        (session) =>
          session.text.includes(ANSWER) &&
          (session.cloudActionIds ?? []).length === 0 &&
          JSON.stringify(session.captureSessionSources) === JSON.stringify([{ model: MODEL, provider: "groq" }]),
      );
    }, "the answer in the saved sessions");

    // The request went to the vendor's chat completions and its reply was read as a stream: the
    // usage came with the stream's last chunk.
    const events = await performanceEvents(program, (event) => event.eventType === "capture_analysis");
    const request = events.find((event) => event.eventType === "ai_request");
    assert.deepEqual(
      [request.stage, request.outcome, request.provider, request.api, request.requestedModel, request.status, request.completionTokens],
      ["capture_primary", "success", "groq", "chat_completions", MODEL, 200, 120],
    );
    assert.equal(events.find((event) => event.eventType === "capture_analysis").inputStrategy, "ocr_only");
    await saveScreenshot(driver, ARTIFACTS, "own-key-answer.png");

    // Regenerating the answer asks the vendor again with the same key; the answer stays in place.
    const regenerate = "document.querySelector('.workspace-note-document-view button.workspace-note-regenerate')";
    await until(() => script(`return ${regenerate}?.disabled === false;`), "the regenerate button");
    await script(`${regenerate}.click();`);
    const again = await performanceEvents(program, (event) => event.eventType === "ai_request" && event.stage === "regenerate");
    assert.deepEqual(
      again.filter((event) => event.stage === "regenerate").map((event) => [event.outcome, event.api, event.requestedModel]),
      [["success", "chat_completions", MODEL]],
    );
    await until(() => script(`return ${regenerate}?.getAttribute("aria-busy") === null;`), "the regeneration finished");
    assert.ok(await script("return document.querySelector('.workspace-note-document-view').textContent.includes(arguments[0]);", ANSWER));
    quizWindow.kill();
    quizWindow = null;
    await endAll(program.driver, program.driverProcess, program.pid);
    program = null;
  });

  it("in the release configuration refuses with BYOK_DEBUG_ONLY and shows no debug pane", async () => {
    assert.ok(RELEASE_APP, "KESTRO_APP_RELEASE names the release program");
    // The debug program is still running if its test failed half-way: it ends first, or it would
    // outlive the suite and hold it open until ctest's limit.
    if (program) await endAll(program.driver, program.driverProcess, program.pid);
    program = await start(RELEASE_APP, "own-key-release");
    // The onboarding page of the main window is enough to call commands from.
    await until(() => program.script("return document.querySelector('main.onboarding-screen h1') !== null;"), "the app page");
    const { call } = program;
    assert.equal(await call("debug_backend_status"), null);
    assert.equal(await call("byok_save_api_key", { provider: "groq", apiKey: KEY }), "BYOK_DEBUG_ONLY");
    assert.equal(await call("byok_settings"), "BYOK_DEBUG_ONLY");
    const status = await call("autopilot_status");
    assert.deepEqual([status.cloudConfigured, status.apiKeyConfigured, status.supportedOutputLanguages], [true, false, null]);

    // An own-key answer of a capture stops at the provider; the capture stays for the cloud road.
    const captured = await call("autopilot_capture_content", { captureMode: "screenInstant", captureWindow: "main" });
    assert.match(captured.captureId, /^capture-/);
    const args = { captureId: captured.captureId, projectId: "e2e-project", sessionHistory: [] };
    assert.equal(await call("autopilot_answer_capture", { ...args, onProgress: { __kestroChannel: 1 } }), "BYOK_DEBUG_ONLY");
    assert.equal(typeof (await call("autopilot_cloud_input", args)), "string");
    assert.equal(
      await call("autopilot_regenerate_answer", { projectId: "e2e-project", questions: ["Why?"], sessionHistory: [], onProgress: { __kestroChannel: 2 } }),
      "BYOK_DEBUG_ONLY",
    );

    await openSettings(program);
    assert.deepEqual(await tabNames(program), ["Account", "App", "Shortcuts", "About"]);
    assert.ok(!existsSync(join(program.data, "byok.json")), "nothing of the key was stored");
  });
});
