// What several end-to-end suites set up around the program: a PulseAudio server of the test's own
// with a question spoken into it, a quiz shown on the screen below the workspace for a capture,
// signing in on the sign-in screen with the code the fake account platform e-mails, and reading a
// screenshot.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { By } from "selenium-webdriver";

import { until, within } from "./webdriver.mjs";

/** The null sink that stands for the computer's speakers. */
export const SINK = "kestro_one";

/** A PulseAudio server of the test's own: a private home, runtime and configuration folder under
 * `root`, its own socket, and the null sink SINK (48 kHz stereo) as its only sink. `env` is what
 * its clients (the program, paplay, pactl) run with; resolves once the server answers. */
export async function startPulse(root, { pulseaudio, pactl }) {
  const runtime = join(root, "runtime");
  const config = join(root, "config");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  mkdirSync(join(config, "pulse"), { recursive: true });
  const clientConfig = join(config, "pulse", "client.conf");
  writeFileSync(clientConfig, "autospawn = no\n");
  const socket = join(root, "native");
  const env = {
    ...process.env,
    HOME: root,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: config,
    PULSE_SERVER: `unix:${socket}`,
    PULSE_CLIENTCONFIG: clientConfig,
  };
  const logFile = join(root, "pulseaudio.log");
  const log = openSync(logFile, "a");
  const daemon = spawn(
    pulseaudio,
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no",
     "--high-priority=no", "--log-target=stderr",
     "-L", `module-null-sink sink_name=${SINK} rate=48000 channels=2`,
     "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    { env, stdio: ["ignore", "ignore", log] },
  );
  closeSync(log);
  const pulse = { daemon, env, log: () => readFileSync(logFile, "utf8") };
  await until(
    async () => spawnSync(pactl, ["info"], { env, stdio: "ignore", timeout: 5_000 }).status === 0,
    "the PulseAudio server answers",
  ).catch((error) => assert.fail(`${error.message}\n${pulse.log()}`));
  return pulse;
}

/** `text` spoken by espeak-ng into the WAV file `file`. */
export function speak(espeak, text, file, env) {
  execFileSync(espeak, ["-v", "en-us", "-w", file, text], { env });
}

/** Plays the WAV file `file` into the server's sink, as the other party of a call would speak. */
export function play(paplay, file, env) {
  return spawn(paplay, [`--device=${SINK}`, file], { env, stdio: "ignore" });
}

export const QUIZ = "Quiz: What is the capital of France?\n\nA) Berlin      B) Paris      C) Rome";
export const QUIZ_FONT = "-urw-nimbus sans l-regular-r-normal--34-*-*-*-p-*-iso8859-1";

/** The visible X windows that `xdotool search` finds with the given search arguments. */
export function visibleWindows(xdotool, ...search) {
  return spawnSync(xdotool, ["search", "--onlyvisible", ...search], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);
}

/** Puts the workspace window of the program `appPid` at the top of the screen (1280 × 720) and the
 * quiz in a window on the strip below it; resolves to the quiz window's process once both show. */
export async function showQuizBelowWorkspace(driver, { xdotool, xmessage, appPid }) {
  // The window is on the screen once its page has drawn, which may be after the page's content is there.
  const [workspace] = await until(() => {
    const found = visibleWindows(xdotool, "--pid", String(appPid));
    return found.length > 0 ? found : null;
  }, "the workspace window is shown");
  execFileSync(xdotool, ["windowmove", workspace, "0", "0"]);
  execFileSync(xdotool, ["windowsize", workspace, "1280", "720"]);
  const quiz = spawn(xmessage, ["-geometry", "1200x200+40+780", "-fn", QUIZ_FONT, "-title", "Quiz", QUIZ], { stdio: "ignore" });
  await until(async () => visibleWindows(xdotool, "--name", "^Quiz$").length > 0, "the quiz window");
  await until(async () => (await within(driver.executeScript("return window.innerWidth;"), "reading the width")) === 1280, "the workspace at its width");
  return quiz;
}

/** Signs in on the shown sign-in screen with `email` and the e-mailed `code`, typed digit by digit
 * as a person does; `afterDigit(index)` runs after each digit. */
export async function signInWithCode(driver, email, code, afterDigit = async () => {}) {
  const find = (css) => within(driver.findElement(By.css(css)), `finding ${css}`);
  const button = (text) => within(driver.findElement(By.xpath(`//button[normalize-space(.)="${text}"]`)), `finding the button ${text}`);
  await within((await find("input[type=email]")).sendKeys(email), "typing the address");
  await within((await button("Send code")).click(), "sending the code");
  await until(() => within(driver.executeScript("return document.querySelector('.email-code-slot') !== null;"), "finding the code field"), "the code field");
  for (const [slot, digit] of [...code].entries()) {
    const input = await find(`.email-code-slot:nth-child(${slot + 1})`);
    await within(input.sendKeys(digit), `typing digit ${slot + 1}`);
    await afterDigit(slot);
  }
  const enabled = () =>
    within(driver.executeScript(`return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Sign in" && !b.disabled);`), "reading Sign in");
  await until(enabled, "Sign in is enabled");
  await within((await button("Sign in")).click(), "signing in");
}

/** Plays the spoken question `wav` into the server of `env` until `saved()` holds: a turn cut short
 * by the start of recording is heard as silence, so the question is asked again while none has been
 * answered yet. */
export async function askUntilSaved(paplay, wav, env, saved, onPlayer = () => {}) {
  await until(async () => {
    const player = play(paplay, wav, env);
    onPlayer(player);
    await until(() => player.exitCode !== null, "the question played", 30_000);
    return until(saved, "the answer saved", 20_000).catch(() => false);
  }, "the question answered and saved", 150_000);
}

/** The pixels of an uncompressed BMP (as maim writes it): width, height and a reader of a pixel's
 * colour as 0xRRGGBB. */
export function readBmp(bytes) {
  const offset = bytes.readUInt32LE(10);
  const width = bytes.readInt32LE(18);
  const rawHeight = bytes.readInt32LE(22);
  const bits = bytes.readUInt16LE(28);
  assert.ok(bits === 24 || bits === 32, `a BMP of ${bits}-bit pixels`);
  const height = Math.abs(rawHeight);
  const stride = Math.ceil((bits * width) / 32) * 4;
  const pixel = (x, y) => {
    const at = offset + (rawHeight > 0 ? height - 1 - y : y) * stride + (x * bits) / 8;
    return (bytes[at + 2] << 16) | (bytes[at + 1] << 8) | bytes[at];
  };
  return { width, height, pixel };
}
