// What the Node end-to-end tests share: bounded waits, a WebKitWebDriver on a free loopback port,
// WebDriver sessions of one of our programs, and commands called straight from the app page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";

import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

/** The bound of every single WebDriver call and wait. */
export const CALL_MS = 20_000;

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

/** Starts `binary` (WebKitWebDriver) on a free loopback port and waits until it answers. */
export async function startWebDriver(binary) {
  const port = await freePort();
  const child = spawn(binary, [`--port=${port}`, "--host=127.0.0.1"], { stdio: ["ignore", "inherit", "inherit"] });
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
  await within(session.manage().setTimeouts({ script: CALL_MS, pageLoad: CALL_MS, implicit: 0 }), "setting time-outs");
  return session;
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
