// End-to-end test of the auxiliary windows in the real program (kestro_workspace_automation, signed
// in to the fake account platform, on its onboarding screen): Settings asked for the moment the
// workspace is on the screen appears once its page has rendered, and Settings and About run their
// pages in the workspace's web process.
//
// Run by ctest (e2e.windows) under tests/framework/run-with-display with openbox. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, describe, it } from "node:test";

import { callCommand, endAll, openSession, programPid, startWebDriver, until } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
// The workspace's page is still starting when Settings is asked for, on a loaded machine for long.
const STARTING_MS = 60_000;

describe("the Settings and About windows", () => {
  let driverProcess;
  let driver;
  let appPid;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const shown = (title) =>
    spawnSync(XDOTOOL, ["search", "--all", "--onlyvisible", "--pid", String(appPid), "--name", `^${title}$`], { encoding: "utf8" })
      .stdout.trim() !== "";

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("shows Settings asked for the moment the workspace is on the screen", async () => {
    await until(() => shown("Kestro"), "the workspace on the screen", STARTING_MS);
    assert.equal(await call("open_settings_window"), null);
    await until(() => shown("Kestro Settings"), "Settings on the screen", STARTING_MS);
  });

  it("runs the pages of Settings and About in the workspace's web process", async () => {
    assert.equal(await call("open_about_window"), null);
    await until(() => shown("About Kestro"), "About on the screen", STARTING_MS);
    const processes = spawnSync("pgrep", ["-P", String(appPid), "-f", "WebKitWebProcess"], { encoding: "utf8" })
      .stdout.split("\n")
      .filter(Boolean);
    assert.equal(processes.length, 1, `web processes: ${processes.join(" ")}`);
  });
});
