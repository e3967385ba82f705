// End-to-end test of Listen: the real program (kestro_workspace_automation), signed in to the fake
// account platform, listens to the system audio of a PulseAudio server of the test's own. The test
// starts Listen from the workspace's launcher as a user does, plays a question spoken by espeak-ng into the
// server's null sink, and waits until the page shows the transcript's question and the answer the
// platform streamed for it (workspace_app.cpp); then it stops Listen from the footer. A screenshot
// of the answer goes to KESTRO_E2E_ARTIFACTS.
//
// Run by ctest (e2e.listen) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_PULSEAUDIO, KESTRO_PAPLAY, KESTRO_PACTL,
// KESTRO_ESPEAK, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { play, speak, startPulse } from "./fixtures.mjs";
import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const PULSEAUDIO = process.env.KESTRO_PULSEAUDIO ?? "pulseaudio";
const PAPLAY = process.env.KESTRO_PAPLAY ?? "paplay";
const PACTL = process.env.KESTRO_PACTL ?? "pactl";
const ESPEAK = process.env.KESTRO_ESPEAK ?? "espeak-ng";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

const QUESTION = "Where is Paris?";
const ANSWER = "Paris is in the north of France.";

describe("Listen", () => {
  let root;
  let pulse;
  let player;
  let driverProcess;
  let driver;
  let appPid;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  // The footer's Listen button as the page shows it.
  const listenButton = () =>
    script(`const button = document.querySelector(".workspace-listen-button");
      return button && { label: button.getAttribute("aria-label"), pressed: button.getAttribute("aria-pressed"),
        text: button.textContent, countdown: button.querySelector(".workspace-listen-countdown") !== null };`);
  const statusLine = () => script("return document.querySelector('.workspace-note-listening-status')?.textContent ?? null;");
  const noteText = () => script("return document.querySelector('.workspace-note-document-view')?.textContent ?? '';");

  // Clicks the enabled button `label` of the open dialog; false while there is none.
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
      await saveScreenshot(driver, ARTIFACTS, "listen-failure.png").catch(() => {});
      throw new Error(`${error.message}\nvoice_status: ${JSON.stringify(status)}\npage:\n${page}\npulseaudio:\n${pulse.log()}`);
    });

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    root = mkdtempSync(join(tmpdir(), "kestro-listen-"));
    pulse = await startPulse(root, { pulseaudio: PULSEAUDIO, pactl: PACTL });
    speak(ESPEAK, QUESTION, join(root, "question.wav"), pulse.env);

    // The program inherits the driver's environment, and with it the server's address.
    const started = await startWebDriver(WEBDRIVER, { PULSE_SERVER: pulse.env.PULSE_SERVER, PULSE_CLIENTCONFIG: pulse.env.PULSE_CLIENTCONFIG });
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(async () => {
    player?.kill("SIGKILL");
    await endAll(driver, driverProcess, appPid);
    pulse?.daemon.kill("SIGKILL");
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("answers a question heard in the system audio, then stops", async () => {
    await waitFor(() => script("return document.querySelector('main.onboarding-screen h1') !== null;"), "the onboarding walkthrough");
    // Nothing on this desktop asks for the system audio: with the audio server answering, the
    // walkthrough asks the user to allow nothing and lets them continue at once.
    assert.deepEqual(await call("onboarding_permissions"), { screen: "granted", systemAudio: "granted" });
    await waitFor(
      () => script(`return [...document.querySelectorAll("main.onboarding-screen button")]
        .some((button) => button.textContent.trim() === "Continue" && !button.disabled);`),
      "Continue enabled without an Allow",
    );
    assert.equal(await script(`return [...document.querySelectorAll("button")].some((button) => button.textContent.trim() === "Allow");`), false);
    await call("onboarding_navigate", { step: 0, deferred: true });
    await waitFor(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");
    // A fresh workspace shows the launcher, and no footer, until a session is shown or Listen runs.
    assert.equal(await listenButton(), null);

    // The first start asks once whether the system audio may go to the cloud; the walkthrough left
    // the permissions for later, and the system audio, given without asking, needs no prompt.
    await script(`[...document.querySelectorAll(".workspace-launcher-action")]
      .find((button) => button.textContent.includes("Listen for Questions")).click();`);
    await waitFor(() => clickInDialog("Start listening"), "the system audio disclosure");

    // Listening: the level meter and the countdown to the session's limit in the footer, and the
    // note waiting for a question.
    await waitFor(async () => (await listenButton())?.countdown, "the countdown of a listening session", 60_000);
    assert.equal((await listenButton()).label, "Stop Voice Assistant");
    await waitFor(async () => (await statusLine()) === "Waiting for a question…", "the note waiting for a question", 60_000);

    player = play(PAPLAY, join(root, "question.wav"), pulse.env);

    await waitFor(
      async () => {
        const text = await noteText();
        return text.includes(QUESTION) && text.includes(ANSWER);
      },
      "the question and its answer in the note",
      90_000,
    );
    const shown = await script(`return { title: document.querySelector(".workspace-title").textContent,
      badge: document.querySelector(".workspace-note-document-view .workspace-note-mode-badge")?.textContent ?? null };`);
    assert.deepEqual(shown, { title: "Paris", badge: "Listen" });
    // Answered, Listen goes on and waits for the next question.
    await waitFor(async () => (await statusLine()) === "Waiting for a question…", "the note waiting for the next question", 60_000);
    assert.equal((await listenButton()).label, "Stop Voice Assistant");
    await saveScreenshot(driver, ARTIFACTS, "listen-answer.png");
    player.kill("SIGKILL");

    // Stopped from the footer: the button is Listen again, the note no longer listens, and the
    // answer stays in the saved session.
    await script("document.querySelector('.workspace-listen-button').click();");
    await waitFor(async () => (await listenButton())?.label === "Start Voice Assistant", "the Listen button idle again", 60_000);
    assert.deepEqual(await listenButton(), { label: "Start Voice Assistant", pressed: "false", text: "Listen", countdown: false });
    assert.equal(await statusLine(), null);
    await waitFor(async () => {
      const status = await call("voice_status");
      return status.phase === "idle" && status.active === false;
    }, "the program's Listen idle");
    assert.ok((await noteText()).includes(ANSWER), "the answered session stays shown");
    await waitFor(async () => {
      const state = await call("apply_sessions_mutations", { mutations: [] });
      const sessions = state?.sessions ?? state?.state?.sessions ?? [];
      return sessions.some((session) => session.text.includes(QUESTION) && session.text.includes(ANSWER));
    }, "the answer in the saved sessions");
  });
});
