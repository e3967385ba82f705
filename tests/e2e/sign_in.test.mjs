// End-to-end test of signing in: the real program (kestro_workspace_automation) starts signed out
// against the fake account platform, whose e-mailed code is always 246810. The test signs in on the
// sign-in screen as a person would (address, "Send code", the six digits, "Sign in"), lands on the
// onboarding walkthrough, skips the permissions and opens the workspace, which defers the
// walkthrough. Screenshots of the three screens go to KESTRO_E2E_ARTIFACTS.
//
// A second start, with folders of its own, signs in through a provider: the program's browser is
// the program itself (workspace_app.cpp), which follows the provider's page as if the user agreed
// there, so the browser comes back to the loopback callback and the code is exchanged.
//
// Run by ctest (e2e.sign_in) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import { signInWithCode } from "./fixtures.mjs";
import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");
const CODE = "246810";

describe("signing in to the workspace", () => {
  let driverProcess;
  let driver;
  let appPid;

  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const button = (text) => within(driver.findElement(By.xpath(`//button[normalize-space(.)="${text}"]`)), `finding the button ${text}`);
  const heading = () => script("return document.querySelector('main h1')?.textContent ?? null;");
  const enabled = async (text) => (await script(`return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled);`)) === true;

  const screenshot = (name) => saveScreenshot(driver, ARTIFACTS, name);

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    // The program, started by the driver, inherits this: nobody is signed in.
    process.env.KESTRO_E2E_SIGNED_OUT = "1";
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("signs in with the e-mailed code, then opens the workspace past the walkthrough", async () => {
    await until(async () => (await heading()) === "Welcome to Kestro", "the sign-in screen");
    assert.equal(await callCommand(driver, "account_cached"), null);
    await screenshot("sign-in.png");

    await signInWithCode(driver, "ada@example.com", CODE, async (slot) => {
      if (slot === 4) assert.equal(await enabled("Sign in"), false, "five digits keep Sign in disabled");
    });

    await until(async () => (await heading()) === "Grant access", "the onboarding walkthrough");
    assert.equal((await callCommand(driver, "account_me")).profile.email, "ada@example.com");
    await screenshot("onboarding-permissions.png");
    await within((await button("Skip this step")).click(), "skipping the permissions");
    await until(async () => (await heading()) === "Enable Stealth Mode", "the stealth step");
    await screenshot("onboarding-stealth.png");
    await within((await button("Open Kestro")).click(), "opening Kestro");

    await until(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");
    const progress = await callCommand(driver, "onboarding_progress");
    assert.deepEqual({ completed: progress.completed, deferred: progress.deferred }, { completed: false, deferred: true });
  });
});

describe("signing in through a provider", () => {
  let driverProcess;
  let driver;
  let appPid;
  let folders;

  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const button = (text) => within(driver.findElement(By.xpath(`//button[normalize-space(.)="${text}"]`)), `finding the button ${text}`);
  const heading = () => script("return document.querySelector('main h1')?.textContent ?? null;");

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    // Data, settings and the instance lock of their own: the first start left a signed-in account's
    // files behind, and its instance may still be ending. They lie in the display wrapper's private
    // HOME, which the wrapper removes once every process of the run has ended (the program's web
    // process may still be writing its cache after the program was killed).
    folders = mkdtempSync(join(homedir(), "provider-sign-in-"));
    for (const name of ["data", "config", "cache", "runtime"]) mkdirSync(join(folders, name), { mode: 0o700 });
    Object.assign(process.env, {
      KESTRO_E2E_SIGNED_OUT: "1",
      XDG_DATA_HOME: join(folders, "data"),
      XDG_CONFIG_HOME: join(folders, "config"),
      XDG_CACHE_HOME: join(folders, "cache"),
      XDG_RUNTIME_DIR: join(folders, "runtime"),
    });
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("continues with Google in the browser and lands on the walkthrough signed in as the provider's user", async () => {
    await until(async () => (await heading()) === "Welcome to Kestro", "the sign-in screen");
    await within((await button("Continue with Google")).click(), "choosing Google");
    await until(async () => (await heading()) === "Grant access", "the onboarding walkthrough");
    assert.equal((await callCommand(driver, "account_me")).profile.email, "grace@example.com");
    assert.equal(await callCommand(driver, "account_login_status"), null, "the attempt is used up");
  });
});
