// End-to-end walk through the workspace as one program: the real program
// (kestro_workspace_automation) starts signed out against the fake account platform and is used as
// a person would, one step after another in the same window: sign in with the e-mailed code, go
// through onboarding into the workspace, press "New session" on the start page, listen to a
// question spoken into the system audio of a PulseAudio server of the test's own, press Escape with
// the sidebar's sessions selected (Listen keeps running), press "New session" (Listen stops with its
// own notice), capture a quiz shown on the screen, and listen again on the first session, whose
// answer cannot be answered again while Listen answers. Each step leaves a screenshot in
// KESTRO_E2E_ARTIFACTS (walk-NN-*.png).
//
// Run by ctest (e2e.walk) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_PULSEAUDIO, KESTRO_PAPLAY, KESTRO_PACTL,
// KESTRO_ESPEAK, KESTRO_XDOTOOL, KESTRO_XMESSAGE, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By, Key } from "selenium-webdriver";

import { play, showQuizBelowWorkspace, signInWithCode, speak, startPulse } from "./fixtures.mjs";
import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const PULSEAUDIO = process.env.KESTRO_PULSEAUDIO ?? "pulseaudio";
const PAPLAY = process.env.KESTRO_PAPLAY ?? "paplay";
const PACTL = process.env.KESTRO_PACTL ?? "pactl";
const ESPEAK = process.env.KESTRO_ESPEAK ?? "espeak-ng";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const XMESSAGE = process.env.KESTRO_XMESSAGE ?? "xmessage";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

// What the fake platform hears in the system audio and answers (workspace_app.cpp).
const QUESTION = "Where is Paris?";
const ANSWER = "Paris is in the north of France.";
const QUIZ_ANSWER = "Paris is the capital of France.";

describe("a walk through the workspace", () => {
  let root;
  let pulse;
  let player;
  let quiz;
  let driverProcess;
  let driver;
  let appPid;
  let step = 0;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const asyncScript = (source, ...args) => within(driver.executeAsyncScript(source, ...args), "running a script in the page");
  const element = (css) => within(driver.findElement(By.css(css)), `finding ${css}`);
  const button = (text) => within(driver.findElement(By.xpath(`//button[normalize-space(.)="${text}"]`)), `finding the button ${text}`);
  const click = async (text) => within((await button(text)).click(), `clicking ${text}`);
  const press = (key, modifier = null) => {
    const actions = driver.actions({ async: true });
    const pressed = modifier ? actions.keyDown(modifier).sendKeys(key).keyUp(modifier) : actions.sendKeys(key);
    return within(pressed.perform(), "pressing keys");
  };
  const heading = () => script("return document.querySelector('main h1')?.textContent ?? null;");
  const listenLabel = () => script("return document.querySelector('.workspace-listen-button')?.getAttribute('aria-label') ?? null;");
  const statusLine = () => script("return document.querySelector('.workspace-note-listening-status')?.textContent ?? null;");
  const noteText = () => script("return document.querySelector('.workspace-note-document-view')?.textContent ?? '';");
  const toast = () => script("return document.querySelector('.mode-toast-message')?.textContent ?? null;");
  const selectedRows = () => script("return document.querySelectorAll('.workspace-session-row.is-selected').length;");
  const voiceActive = async () => (await call("voice_status")).active;
  const savedSessions = async () => {
    const state = await call("apply_sessions_mutations", { mutations: [] });
    return state?.sessions ?? state?.state?.sessions ?? [];
  };
  // The enabled button `label` of the open dialog, clicked; false while there is none.
  const clickInDialog = (label) =>
    script(`const button = [...document.querySelectorAll("[role=dialog] button, [role=alertdialog] button")]
        .find((candidate) => candidate.textContent.trim() === arguments[0] && !candidate.disabled);
      button?.click();
      return !!button;`, label);
  // `until`, with what the program and the page showed when the wait failed.
  const waitFor = (check, what, ms) =>
    until(check, what, ms).catch(async (error) => {
      const status = await call("voice_status").catch((failure) => `unread: ${failure.message}`);
      const page = await script("return document.body.innerText;").catch((failure) => `unread: ${failure.message}`);
      await saveScreenshot(driver, ARTIFACTS, "walk-failure.png").catch(() => {});
      throw new Error(`${error.message}\nvoice_status: ${JSON.stringify(status)}\npage:\n${page}\npulseaudio:\n${pulse.log()}`);
    });
  const screenshot = (name) => saveScreenshot(driver, ARTIFACTS, `walk-${String(++step).padStart(2, "0")}-${name}.png`);
  // Listen listening, as its footer button and the note show it.
  const listening = async () => {
    await waitFor(async () => (await listenLabel()) === "Stop Voice Assistant", "Listen running", 60_000);
    await waitFor(async () => (await statusLine()) === "Waiting for a question…", "the note waiting for a question", 60_000);
  };

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    root = mkdtempSync(join(tmpdir(), "kestro-walk-"));
    pulse = await startPulse(root, { pulseaudio: PULSEAUDIO, pactl: PACTL });
    speak(ESPEAK, QUESTION, join(root, "question.wav"), pulse.env);
    // The program inherits the driver's environment: the server's address, and nobody signed in.
    const started = await startWebDriver(WEBDRIVER, {
      PULSE_SERVER: pulse.env.PULSE_SERVER,
      PULSE_CLIENTCONFIG: pulse.env.PULSE_CLIENTCONFIG,
      KESTRO_E2E_SIGNED_OUT: "1",
    });
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(async () => {
    player?.kill("SIGKILL");
    quiz?.kill();
    await endAll(driver, driverProcess, appPid);
    pulse?.daemon.kill("SIGKILL");
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("signs in, onboards, and works sessions with Listen and a capture", async (t) => {
    // Sign in with the e-mailed code.
    await waitFor(async () => (await heading()) === "Welcome to Kestro", "the sign-in screen");
    await signInWithCode(driver, "ada@example.com", "246810");
    await waitFor(async () => (await heading()) === "Grant access", "the onboarding walkthrough");
    await screenshot("signed-in");

    // Onboarding, its permissions left for later.
    await click("Skip this step");
    await waitFor(async () => (await heading()) === "Enable Stealth Mode", "the stealth step");
    await screenshot("onboarding");
    await click("Open Kestro");
    await waitFor(() => script("return document.querySelector('.workspace-launcher') !== null;"), "the workspace on a new session");
    await screenshot("workspace");

    // "New session" on the start page: the launcher stays and calls for attention (unless the
    // desktop asks for reduced motion). The call is a 320 ms animation: it is seen being started,
    // since on a busy machine it may be over by the next frame; at most 120 frames are waited.
    const attention = await asyncScript(`const done = arguments[0];
      const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
      const animate = Element.prototype.animate;
      let animating = false;
      Element.prototype.animate = function (...args) {
        if (this.matches(".workspace-launcher-actions")) animating = true;
        return animate.apply(this, args);
      };
      document.querySelector(".workspace-new-session").click();
      let frames = 0;
      const check = () => {
        if (animating || reduced || ++frames >= 120) {
          Element.prototype.animate = animate;
          done({ reduced, animating });
        } else {
          requestAnimationFrame(check);
        }
      };
      requestAnimationFrame(check);`);
    t.diagnostic(`the launcher's call for attention: ${JSON.stringify(attention)}`);
    assert.ok(attention.reduced || attention.animating, `the launcher's call for attention: ${JSON.stringify(attention)}`);
    assert.equal(await script("return document.querySelector('.workspace-launcher') !== null;"), true);
    await screenshot("new-session");

    // Listen from the launcher: the disclosure once; the audio server answers, so the system audio
    // permission left for later is granted without a prompt.
    await script(`[...document.querySelectorAll(".workspace-launcher-action")]
      .find((action) => action.textContent.includes("Listen for Questions")).click();`);
    await waitFor(() => clickInDialog("Start listening"), "the system audio disclosure");
    await listening();
    assert.equal(await script("return document.querySelector('[role=dialog], [role=alertdialog]') !== null;"), false, "no permission prompt");
    player = play(PAPLAY, join(root, "question.wav"), pulse.env);
    await waitFor(async () => (await noteText()).includes(ANSWER), "the question's answer in the note", 90_000);
    player.kill("SIGKILL");
    await listening();
    await screenshot("listen");

    // Every session selected in the sidebar: Escape clears the selection and Listen keeps running.
    await within((await element(".workspace-session-title")).click(), "focusing the sessions list");
    await script(`window.__keys = []; window.addEventListener("keydown", (event) => window.__keys.push([event.key, event.ctrlKey, document.activeElement?.className, document.hasFocus()]), true);`);
    await press("a", Key.CONTROL);
    await waitFor(async () => (await selectedRows()) > 0, "the sessions selected").catch(async (error) => {
      throw new Error(`${error.message}\nkeys: ${JSON.stringify(await script("return window.__keys;"))}`);
    });
    assert.equal(await script("return document.hasFocus();"), true, "the window has the keys");
    await press(Key.ESCAPE);
    await waitFor(async () => (await selectedRows()) === 0, "the selection cleared");
    assert.equal(await voiceActive(), true, "Listen still runs");
    assert.equal(await listenLabel(), "Stop Voice Assistant");
    await screenshot("escape-selection");

    // "New session" stops Listen with its own notice and shows the start page.
    await click("New session");
    await waitFor(async () => (await call("voice_status")).phase === "idle", "the program's Listen idle", 60_000);
    await waitFor(async () => (await toast()) === "Listen stopped", "the notice of the stop");
    await waitFor(() => script("return document.querySelector('.workspace-launcher') !== null;"), "the start page");
    await screenshot("new-session-stops-listen");

    // A capture of the quiz on the screen, answered in a new session.
    quiz = await showQuizBelowWorkspace(driver, { xdotool: XDOTOOL, xmessage: XMESSAGE, appPid });
    await script(`[...document.querySelectorAll(".workspace-launcher-action")]
      .find((action) => action.textContent.includes("Capture Entire Screen")).click();`);
    await waitFor(async () => (await noteText()).includes(QUIZ_ANSWER), "the quiz's answer in the note", 60_000);
    quiz.kill();
    quiz = null;
    await screenshot("capture");

    // Listen again on the first session: while it answers, that session's earlier answer cannot be
    // answered again. The page is watched from the moment the question is played: each time the note
    // says Listen answers, the earlier answer's button is read and pressed.
    await script(`[...document.querySelectorAll(".workspace-session-title")]
      .find((row) => row.textContent === "Paris").click();`);
    await waitFor(async () => (await noteText()).includes(ANSWER) && (await listenLabel()) === "Start Voice Assistant", "the first session shown");
    await script(`window.__walk = { answering: 0, enabled: 0 };
      new MutationObserver(() => {
        if (document.querySelector(".workspace-note-listening-status")?.textContent !== "Answering…") return;
        const regenerate = document.querySelector('[data-listen-answer="0"] .workspace-note-regenerate');
        window.__walk.answering += 1;
        if (regenerate && !regenerate.disabled) window.__walk.enabled += 1;
        regenerate?.click();
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
    await within((await element(".workspace-listen-button")).click(), "starting Listen from the footer");
    await listening();
    player = play(PAPLAY, join(root, "question.wav"), pulse.env);
    await waitFor(async () => (await script("return window.__walk.answering;")) > 0, "Listen answering", 90_000);
    await screenshot("regenerate-refused");
    // The second answer saved in the first session (a stop while it still streamed would leave it to
    // the recovery of unsaved answers), the capture's session beside it.
    await waitFor(async () => {
      const sessions = await savedSessions();
      const first = sessions.find((session) => session.title === "Paris");
      return (first?.text.match(/Paris is in the north of France\./g) ?? []).length === 2 && sessions.some((session) => session.text.includes(QUIZ_ANSWER));
    }, "both answers and the capture in the saved sessions", 90_000);
    player.kill("SIGKILL");
    assert.equal(await script("return window.__walk.enabled;"), 0, "the earlier answer could not be answered again while Listen answered");
    assert.equal(await script("return document.querySelector('.workspace-note-regenerate.is-spinning') === null;"), true);

    await within((await element(".workspace-listen-button")).click(), "stopping Listen");
    await waitFor(async () => (await call("voice_status")).phase === "idle", "the program's Listen idle after the stop", 60_000);
  });
});
