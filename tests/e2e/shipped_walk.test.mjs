// The workspace walked through in the painting mode users get: the signed-in program
// (kestro_workspace_automation) started without automation (KESTRO_WITHOUT_AUTOMATION=1), so that
// where the machine has no GPU render node the engine paints on the CPU and without its buffer
// sharing, as it does for a user (framework/web_renderer.h); under automation it keeps them.
// Without automation no WebDriver reaches the pages, so the walk is driven as a person does, by
// clicks through the X server (xdotool), and checked on the screen (maim): the workspace, a dialog,
// an answer, a menu and the Settings window are drawn (neither black nor one blank colour), and
// each click reaches them (what it opens is drawn where it opens, and the program does what it
// asked for).
//
// Where to click is read first from the same program under automation, on a profile of the same
// shape (its layout does not depend on how the engine paints): the launcher's Listen action, the
// system audio disclosure and its "Start listening", the account menu and its first entry, which
// opens Settings, and a tab of Settings. Screenshots go to KESTRO_E2E_ARTIFACTS
// (shipped-walk-<step>.bmp).
//
// Run by ctest (e2e.shipped.walk) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_PULSEAUDIO, KESTRO_PAPLAY, KESTRO_PACTL,
// KESTRO_ESPEAK, KESTRO_XDOTOOL, KESTRO_MAIM, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import { askUntilSaved, readBmp, speak, startPulse, visibleWindows } from "./fixtures.mjs";
import { endAll, openSession, programPid, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const PULSEAUDIO = process.env.KESTRO_PULSEAUDIO ?? "pulseaudio";
const PAPLAY = process.env.KESTRO_PAPLAY ?? "paplay";
const PACTL = process.env.KESTRO_PACTL ?? "pactl";
const ESPEAK = process.env.KESTRO_ESPEAK ?? "espeak-ng";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const MAIM = process.env.KESTRO_MAIM ?? "maim";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");
const IDENTIFIER = "app.kestro.desktop";

// What the fake platform hears in the system audio and answers (platform_answers.h).
const QUESTION = "Where is Paris?";
const ANSWER = "Paris is in the north of France.";
// The Settings window's title; searched for with "--all", as xdotool otherwise takes a window
// matching any one of its conditions (any window of the program).
const SETTINGS_TITLE = "^Kestro Settings$";

// ---- The screen ----

/** The window `id` as it is on the screen now, kept in the artifacts as shipped-walk-<name>.bmp
 * (the last one taken of each step). */
function grab(id, name) {
  const file = join(ARTIFACTS, `shipped-walk-${name}.bmp`);
  const taken = spawnSync(MAIM, ["--hidecursor", "-f", "bmp", "-i", id, file]);
  assert.equal(taken.status, 0, String(taken.stderr));
  return readBmp(readFileSync(file));
}

/** Within `rect` ({x, y, width, height}, window pixels; the whole image by default): the share of
 * black pixels, the share of its most common colour, and how many colours there are. */
function look(image, rect = { x: 0, y: 0, width: image.width, height: image.height }) {
  const counts = new Map();
  let all = 0;
  let black = 0;
  const right = Math.min(rect.x + rect.width, image.width);
  const bottom = Math.min(rect.y + rect.height, image.height);
  for (let y = Math.max(rect.y, 0); y < bottom; y += 2) {
    for (let x = Math.max(rect.x, 0); x < right; x += 2) {
      const colour = image.pixel(x, y);
      counts.set(colour, (counts.get(colour) ?? 0) + 1);
      if ((colour >> 16) + ((colour >> 8) & 0xff) + (colour & 0xff) < 30) black += 1;
      all += 1;
    }
  }
  return { black: black / all, dominant: Math.max(...counts.values()) / all, colours: counts.size };
}

/** Drawn: not black, and not one blank colour (a page draws text, edges and controls, whose
 * smoothed edges bring colours of their own even where they cover little). */
const drawn = (seen) => seen.black < 0.5 && seen.dominant < 0.995 && seen.colours >= 6;

/** The share of pixels within `rect` that differ between two images of the same window. */
function changed(before, after, rect) {
  let all = 0;
  let differ = 0;
  for (let y = rect.y; y < rect.y + rect.height && y < after.height; y += 2) {
    for (let x = rect.x; x < rect.x + rect.width && x < after.width; x += 2) {
      all += 1;
      if (before.pixel(x, y) !== after.pixel(x, y)) differ += 1;
    }
  }
  return all ? differ / all : 0;
}

/** Where window `id` is on the screen. */
function origin(id) {
  const text = execFileSync(XDOTOOL, ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  return { x: Number(/^X=(-?\d+)/m.exec(text)[1]), y: Number(/^Y=(-?\d+)/m.exec(text)[1]) };
}

/** Where window `id` is on the screen and how large. */
function geometry(id) {
  const text = execFileSync(XDOTOOL, ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  return { width: Number(/^WIDTH=(\d+)/m.exec(text)[1]), height: Number(/^HEIGHT=(\d+)/m.exec(text)[1]) };
}

/** `rect` of a page moved by `offset`, where the page's view begins in its window. */
const within_window = (rect, offset) => ({ ...rect, x: Math.round(rect.x + offset.x), y: Math.round(rect.y + offset.y) });

/** A click at the centre of `rect` of window `id`. */
function click(id, rect) {
  const at = origin(id);
  const x = Math.round(at.x + rect.x + rect.width / 2);
  const y = Math.round(at.y + rect.y + rect.height / 2);
  execFileSync(XDOTOOL, ["mousemove", "--sync", String(x), String(y), "click", "1"]);
}

/** A profile of the signed-in account whose onboarding walkthrough is completed, with folders of
 * its own (the runtime folder included, where a program killed earlier may have left its files). */
function profile(folder) {
  const data = join(folder, "data");
  mkdirSync(join(data, IDENTIFIER), { recursive: true, mode: 0o700 });
  mkdirSync(join(folder, "runtime"), { recursive: true, mode: 0o700 });
  writeFileSync(join(data, IDENTIFIER, "onboarding.json"), JSON.stringify({ step: 2, completed: true, deferred: false }), { mode: 0o600 });
  return { XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(folder, "config"), XDG_CACHE_HOME: join(folder, "cache"), XDG_RUNTIME_DIR: join(folder, "runtime") };
}

describe("the workspace in the painting mode users get", () => {
  let root;
  let pulse;
  let player;
  let program;

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    root = mkdtempSync(join(tmpdir(), "kestro-shipped-walk-"));
    pulse = await startPulse(join(root, "pulse"), { pulseaudio: PULSEAUDIO, pactl: PACTL });
    speak(ESPEAK, QUESTION, join(root, "question.wav"), pulse.env);
  });

  after(async () => {
    player?.kill("SIGKILL");
    if (program && program.exitCode === null && program.signalCode === null) {
      program.kill("SIGTERM");
      await until(() => program.exitCode !== null || program.signalCode !== null, "the program quitting", 15_000).catch(() =>
        program.kill("SIGKILL"),
      );
    }
    pulse?.daemon.kill("SIGKILL");
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("draws the workspace, a dialog, an answer, a menu and Settings, and takes their clicks", async () => {
    // ---- Where things are: the same program under automation ----
    const places = {};
    {
      const { process: driverProcess, url } = await startWebDriver(WEBDRIVER, profile(join(root, "calibration")));
      const driver = await openSession(url, APP);
      const appPid = programPid(driverProcess, APP);
      const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
      // The rectangle of the first element matching `selector` whose text holds `text`, in the
      // page's pixels, or null.
      const rect = (selector, text = "") =>
        script(`const found = [...document.querySelectorAll(arguments[0])].find((element) => element.textContent.includes(arguments[1]));
          if (!found) return null;
          const box = found.getBoundingClientRect();
          return box.width > 0 ? { x: box.left, y: box.top, width: box.width, height: box.height } : null;`, selector, text);
      const press = (selector, text = "") =>
        script(`const found = [...document.querySelectorAll(arguments[0])].find((element) => element.textContent.includes(arguments[1]));
          found?.click();
          return !!found;`, selector, text);
      try {
        await until(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace", 60_000);
        // The page's view begins at its window's left edge and ends at its bottom (a strip above it
        // is the window's own).
        const viewOf = async (id) => {
          const size = geometry(id);
          const inner = await script("return window.innerHeight;");
          return { x: 0, y: size.height - inner };
        };
        const [calibrationWindow] = await until(() => {
          const found = visibleWindows(XDOTOOL, "--pid", String(appPid));
          return found.length > 0 ? found : null;
        }, "the workspace window on the screen");
        places.workspaceView = await viewOf(calibrationWindow);
        places.listen = await until(() => rect(".workspace-launcher-action", "Listen for Questions"), "the launcher's Listen");
        await press(".workspace-launcher-action", "Listen for Questions");
        places.dialog = await until(() => rect("[role=dialog], [role=alertdialog]"), "the system audio disclosure");
        places.startListening = await until(() => rect("[role=dialog] button, [role=alertdialog] button", "Start listening"), "Start listening");
        await press("[role=dialog] button, [role=alertdialog] button", "Cancel");
        await until(async () => (await rect("[role=dialog], [role=alertdialog]")) === null, "the disclosure closed");
        places.account = await until(() => rect(".workspace-account-trigger"), "the account menu's button");
        // A click of the pointer, as the menu opens on the pointer's press.
        await within((await within(driver.findElement(By.css(".workspace-account-trigger")), "finding the account menu")).click(), "opening the account menu");
        places.menu = await until(() => rect(".app-menu-popup"), "the account menu");
        places.menuEntry = await until(() => rect(".app-menu-popup [role=menuitem]"), "the account menu's first entry");
        const before = await within(driver.getAllWindowHandles(), "listing windows");
        await press(".app-menu-popup [role=menuitem]");
        const settings = await until(
          async () => (await within(driver.getAllWindowHandles(), "listing windows")).find((handle) => !before.includes(handle)),
          "the Settings window",
          30_000,
        );
        await within(driver.switchTo().window(settings), "switching to Settings");
        await until(() => rect("[role=tablist]"), "the Settings tabs");
        // The last tab but one: another tab than the one the account menu opened on.
        places.tabs = await rect("[role=tablist]");
        const tabs = await script(`return [...document.querySelectorAll("[role=tab]")].map((tab) => { const box = tab.getBoundingClientRect();
          return { x: box.left, y: box.top, width: box.width, height: box.height, selected: tab.getAttribute("aria-selected") === "true" }; });`);
        places.tab = tabs.find((tab) => !tab.selected);
        for (const name of ["listen", "dialog", "startListening", "account", "menu", "menuEntry"]) places[name] = within_window(places[name], places.workspaceView);
        places.settingsView = await script("return { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight };");
        const [settingsWindow] = await until(() => {
          const found = visibleWindows(XDOTOOL, "--all", "--pid", String(appPid), "--name", SETTINGS_TITLE);
          return found.length > 0 ? found : null;
        }, "the Settings window on the screen");
        places.settingsOffset = await viewOf(settingsWindow);
        for (const name of ["tabs", "tab", "settingsView"]) places[name] = within_window(places[name], places.settingsOffset);
        assert.ok(places.tab, "Settings has a tab that is not selected");
      } finally {
        await endAll(driver, driverProcess, appPid);
      }
    }

    // ---- The walk, without automation ----
    const folder = join(root, "shipped");
    const environment = profile(folder);
    const log = openSync(join(root, "program.log"), "a");
    program = spawn(APP, [], {
      env: { ...process.env, ...environment, KESTRO_WITHOUT_AUTOMATION: "1", PULSE_SERVER: pulse.env.PULSE_SERVER, PULSE_CLIENTCONFIG: pulse.env.PULSE_CLIENTCONFIG },
      stdio: ["ignore", log, log],
    });
    closeSync(log);
    const explain = (error) => {
      // The program's windows on the screen, with their titles and places.
      const windows = visibleWindows(XDOTOOL, "--pid", String(program.pid))
        .map((id) => `${id} "${spawnSync(XDOTOOL, ["getwindowname", id], { encoding: "utf8" }).stdout.trim()}" ${JSON.stringify({ ...origin(id), ...geometry(id) })}`)
        .join("\n");
      throw new Error(`${error.message}\nwindows:\n${windows}\nplaces: ${JSON.stringify(places)}\nprogram:\n${readFileSync(join(root, "program.log"), "utf8")}`);
    };
    const recording = () => spawnSync(PACTL, ["list", "short", "source-outputs"], { env: pulse.env, encoding: "utf8" }).stdout.trim() !== "";
    const data = join(environment.XDG_DATA_HOME, IDENTIFIER);
    const saved = () =>
      ["sessions.json", "sessions.journal"].some((name) => {
        const text = existsSync(join(data, name)) ? readFileSync(join(data, name), "utf8") : "";
        return text.includes(QUESTION) && text.includes(ANSWER);
      });

    try {
      const [workspace] = await until(() => {
        const found = visibleWindows(XDOTOOL, "--pid", String(program.pid));
        return found.length > 0 ? found : null;
      }, "the workspace window on the screen", 60_000);
      // The workspace: drawn, and showing the launcher where its Listen action was.
      let shown = await until(() => {
        const image = grab(workspace, "workspace");
        return drawn(look(image)) && drawn(look(image, places.listen)) ? image : null;
      }, "the workspace drawn", 60_000);

      // A dialog: the launcher's Listen clicked opens the system audio disclosure, drawn.
      click(workspace, places.listen);
      shown = await until(() => {
        const image = grab(workspace, "disclosure");
        return changed(shown, image, places.dialog) > 0.2 && drawn(look(image, places.dialog)) ? image : null;
      }, "the disclosure drawn", 30_000);

      // An answer: "Start listening" clicked starts Listen (the program records the system
      // audio); a question spoken is answered, saved and drawn.
      click(workspace, places.startListening);
      await until(recording, "the program recording the system audio", 60_000);
      await askUntilSaved(PAPLAY, join(root, "question.wav"), pulse.env, saved, (started) => (player = started));
      shown = await until(() => {
        const image = grab(workspace, "answer");
        return changed(shown, image, { x: 0, y: 0, width: image.width, height: image.height }) > 0.05 && drawn(look(image)) ? image : null;
      }, "the answer drawn", 30_000);

      // A menu: the account menu opens where its button is, drawn.
      click(workspace, places.account);
      shown = await until(() => {
        const image = grab(workspace, "menu");
        return changed(shown, image, places.menu) > 0.2 && drawn(look(image, places.menu)) ? image : null;
      }, "the account menu drawn", 30_000);

      // The Settings window: its first entry opens it, drawn; a tab clicked there changes its view.
      click(workspace, places.menuEntry);
      const [settings] = await until(() => {
        const found = visibleWindows(XDOTOOL, "--all", "--pid", String(program.pid), "--name", SETTINGS_TITLE);
        return found.length > 0 ? found : null;
      }, "the Settings window on the screen", 60_000);
      let inSettings = await until(() => {
        const image = grab(settings, "settings");
        return drawn(look(image)) && drawn(look(image, places.tabs)) ? image : null;
      }, "Settings drawn", 60_000);
      click(settings, places.tab);
      inSettings = await until(() => {
        const image = grab(settings, "settings-tab");
        return changed(inSettings, image, places.settingsView) > 0.05 && drawn(look(image)) ? image : null;
      }, "another tab of Settings drawn", 30_000);
    } catch (error) {
      explain(error);
    }
  });
});
