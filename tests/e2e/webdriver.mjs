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

/** Starts `binary` (WebKitWebDriver) on a free loopback port and waits until it answers. The
 * driver, and the programs it starts, run with the test's environment and the variables of `env`. */
export async function startWebDriver(binary, env = {}) {
  const port = await freePort();
  const child = spawn(binary, [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "inherit", "inherit"],
    env: { ...process.env, ...env },
  });
  const url = `http://127.0.0.1:${port}`;
  await until(async () => {
    try {
      return (await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
      return false;
    }
  }, "WebKitWebDriver answers");
  return { process: child, url };
}

/** A WebDriver session that starts the program `binary` with `args`. */
export async function openSession(driverUrl, binary, args = []) {
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary, args } });
  const session = WebDriver.createSession(new Executor(new HttpClient(driverUrl)), capabilities);
  await within(session.getSession(), "starting a session");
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
 * running in the tray, which would hold the display wrapper open, so it is killed outright. */
export async function endAll(driver, driverProcess, programId) {
  if (driver) await within(driver.quit(), "ending the session", 5_000).catch(() => {});
  if (programId) spawnSync("kill", ["-KILL", String(programId)]);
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

/** Bodies no well-formed call has, built in the page (sources of JavaScript expressions): a JSON
 * argument nested 50,000 arrays deep, and 64 MiB bodies of JSON arguments and of raw bytes. */
export const MALFORMED_BODIES = {
  deeplyNested: (key) =>
    `'{"event":"e","${key}":' + "[".repeat(50000) + "]".repeat(50000) + "}"`,
  json64MiB: `'{"text":"' + "x".repeat(64 * 1024 * 1024) + '"}'`,
  raw64MiB: "new Uint8Array(64 * 1024 * 1024)",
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
