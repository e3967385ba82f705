// What the Node end-to-end tests share: bounded waits, a WebKitWebDriver on a free loopback port,
// WebDriver sessions of one of our programs, and commands called straight from the app page.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

/** The bound of every single WebDriver call and wait. */
export const CALL_MS = 20_000;
/** The bound of starting a session: the driver starts the program, which opens its windows and
 * loads its first page before the session exists. That takes seconds, and many times as long on a
 * loaded machine; the wait ends as soon as the session is there. */
export const SESSION_MS = 60_000;
/** The bound of a call that sends a body of tens of megabytes: on a busy machine it takes longer. */
export const LARGE_CALL_MS = 120_000;

/** Every call gets a time-out. */
export function within(promise, what, ms = CALL_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `check` until it returns a truthy value or `ms` pass. */
export async function until(check, what, ms = CALL_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`${what} within ${ms} ms`);
    await pause(50);
  }
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** The driver processes started here, by their URL. */
const drivers = new Map();

/** Kills the programs that the driver `driverProcess` started. A program left running would hold
 * the display wrapper, and with it the suite, open until ctest's time limit. */
function killPrograms(driverProcess) {
  if (driverProcess?.pid) spawnSync("pkill", ["-KILL", "-P", String(driverProcess.pid)]);
}

/** Starts `binary` (WebKitWebDriver) on a free loopback port and waits until it answers. The
 * driver, and the programs it starts, run with the test's environment and the variables of `env`. */
export async function startWebDriver(binary, env = {}) {
  const port = await freePort();
  const child = spawn(binary, [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "inherit", "inherit"],
    env: { ...process.env, ...env },
  });
  const url = `http://127.0.0.1:${port}`;
  drivers.set(url, child);
  await until(async () => {
    try {
      return (await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
      return false;
    }
  }, "WebKitWebDriver answers");
  return { process: child, url };
}

/** A WebDriver session that starts the program `binary` with `args`. When the session does not
 * start, the program and the driver (one of startWebDriver's) are ended before the error is
 * thrown: the suite's clean-up knows neither of them yet. */
export async function openSession(driverUrl, binary, args = []) {
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary, args } });
  const session = WebDriver.createSession(new Executor(new HttpClient(driverUrl)), capabilities);
  try {
    await within(session.getSession(), "starting a session", SESSION_MS);
  } catch (error) {
    const driverProcess = drivers.get(driverUrl);
    if (driverProcess) {
      driverProcess.kill("SIGSTOP");  // it starts nothing more
      killPrograms(driverProcess);
      driverProcess.kill("SIGKILL");
    }
    throw error;
  }
  await within(session.manage().setTimeouts({ script: LARGE_CALL_MS, pageLoad: CALL_MS, implicit: 0 }), "setting time-outs");
  return session;
}

/** Writes a screenshot of the page to `folder`/`name` once two frames have passed, so that it
 * shows what the test saw painted. */
export async function saveScreenshot(driver, folder, name) {
  await within(
    driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"),
    "waiting for two frames",
  );
  const png = await within(driver.takeScreenshot(), `taking the screenshot ${name}`);
  writeFileSync(join(folder, name), Buffer.from(png, "base64"));
}

/** The process id of the program `binary` that the driver started. */
export function programPid(driverProcess, binary) {
  return Number(execFileSync("pgrep", ["-P", String(driverProcess.pid), "-n", "-f", `^${binary}`], { encoding: "utf8" }).trim());
}

/** Ends the session, the program and the driver. Closing the session leaves a program that keeps
 * running in the tray, which would hold the display wrapper open, so it is killed outright, with
 * any other program the driver started (one whose id the suite never learnt). */
export async function endAll(driver, driverProcess, programId) {
  if (driver) await within(driver.quit(), "ending the session", 5_000).catch(() => {});
  if (programId) spawnSync("kill", ["-KILL", String(programId)]);
  killPrograms(driverProcess);
  driverProcess?.kill();
}

/** A command called straight from the app page; the reply's JSON text is parsed here, so that the
 * order of its members survives. A failed transport answers "failed: ...". */
export async function callCommand(driver, command, args = {}) {
  const text = await within(
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       fetch("ipc://localhost/" + arguments[0], { method: "POST", headers: { "Content-Type": "application/json" },
             body: JSON.stringify(arguments[1]) })
         .then((r) => r.text()).then(done, (e) => done(JSON.stringify("failed: " + e)));`,
      command,
      args,
    ),
    `calling ${command}`,
  );
  return JSON.parse(text);
}

/** The largest bodies of a call: JSON arguments, and raw bytes (framework/ipc/ipc.h). */
export const JSON_BODY_CAP = 64 * 1024 * 1024;
export const RAW_BODY_CAP = 5 * 1024 * 1024 + 64 * 1024;

/** Bodies no well-formed call has, built in the page (sources of JavaScript expressions): a JSON
 * argument nested 50,000 arrays deep, and bodies one byte past the caps, of JSON arguments
 * ({"text":"xx...x"}) and of raw bytes. */
export const MALFORMED_BODIES = {
  deeplyNested: (key) =>
    `'{"event":"e","${key}":' + "[".repeat(50000) + "]".repeat(50000) + "}"`,
  jsonPastTheCap: `'{"text":"' + "x".repeat(${JSON_BODY_CAP - 10}) + '"}'`,
  rawPastTheCap: `new Uint8Array(${RAW_BODY_CAP + 1})`,
};

/** Calls `command` from the app page as its command module does, with the body the JavaScript
 * expression `body` makes there; resolves to the status and the parsed reply. */
export async function callWithBody(driver, command, body, contentType = "application/json") {
  const { status, text } = await within(
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const body = ${body};
       fetch("ipc://localhost/" + encodeURIComponent(arguments[0]),
             { method: "POST", headers: { "Content-Type": arguments[1], "Kestro-Call-Id": "1" }, body })
         .then((r) => r.text().then((t) => done({ status: r.status, text: t })),
               (e) => done({ status: 0, text: JSON.stringify("failed: " + e) }));`,
      command,
      contentType,
    ),
    `calling ${command} with a body of its own`,
    LARGE_CALL_MS,
  );
  return { status, reply: JSON.parse(text) };
}
