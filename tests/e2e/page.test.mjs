// End-to-end test of the front end: the real program (kestro_automation) shows the real page in
// its real windows, driven through WebKitWebDriver. The workspace boots from its placeholder to
// its view in the settings' theme and follows a theme change; its error reporting hands its
// breadcrumbs to the native trail; the browser's own shortcuts do
// nothing; Ctrl+W hides the workspace; the shared control styles hold in the real engine; the
// Settings window opens with its four tabs (its presentation time is printed, not judged).
// Screenshots of the workspace in both themes and of the controls go to KESTRO_E2E_ARTIFACTS.
//
// Run by ctest (e2e.page) under tests/framework/run-with-display. Environment: KESTRO_APP_AUTOMATION,
// KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { Key } from "selenium-webdriver";

import { CALL_MS, callCommand, endAll, openSession, pause, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP_AUTOMATION = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

function visibleWindows(pid) {
  const found = spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" });
  return found.stdout.split("\n").filter(Boolean);
}

describe("the front end in the real program", () => {
  let driverProcess;
  let driver;
  let appPid;
  
  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");

  const screenshot = (name) => saveScreenshot(driver, ARTIFACTS, name);

  before(async () => {
    assert.ok(APP_AUTOMATION, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP_AUTOMATION);
    appPid = programPid(driverProcess, APP_AUTOMATION);
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("boots the workspace from its placeholder to its view, presented, in the light theme", async () => {
    await until(() => script("return document.querySelector('main.sign-in-screen h1')?.textContent ?? null;"), "the workspace view renders");
    assert.equal(await script("return document.querySelector('.boot-placeholder');"), null);
    assert.equal(await script("return document.documentElement.dataset.theme;"), "light");
    assert.equal(await script("return document.documentElement.classList.contains('dark');"), false);
    // Presented by the page, not by the fallback: the mark of its first shown frame is there.
    await until(() => script("return performance.getEntriesByName('kestro-workspace-first-frame').length > 0;"), "the first frame");
    assert.equal(typeof (await call("startup_timings")).presentedMs, "number");
    await until(() => visibleWindows(appPid).length === 1, "the workspace is shown");
    await until(() => script("return document.fonts.check('13px \"Inter Variable\"');"), "the interface font loads");
    // Nothing but text fields and marked text can be selected; the cursor is the arrow.
    const style = await script(`const h = getComputedStyle(document.querySelector('h1'));
      return [h.webkitUserSelect || h.userSelect, h.cursor, getComputedStyle(document.documentElement).fontFamily];`);
    assert.deepEqual(style, ["none", "default", '"Inter Variable", system-ui, sans-serif']);
    await screenshot("workspace-light.png");
  });

  it("hands its breadcrumbs to the native trail and names its language", async () => {
    const started = (crumbs) => crumbs.some((crumb) => crumb.category === "app.lifecycle" && crumb.message === "Webview initialized");
    await until(async () => started((await call("telemetry_snapshot")).breadcrumbs ?? []), "the page's reporting starts");
    assert.equal(await script("return document.documentElement.lang;"), "en");
  });

  it("follows a theme change of the settings at once", async () => {
    await call("save_settings_state", { patch: { application: { theme: "dark" } } });
    await until(() => script("return document.documentElement.dataset.theme === 'dark';"), "the dark theme");
    assert.equal(await script("return document.documentElement.style.colorScheme;"), "dark");
    await screenshot("workspace-dark.png");
    await call("save_settings_state", { patch: { application: { theme: "system" } } });
    await until(() => script("return document.documentElement.dataset.theme === 'light';"), "the light theme again");
  });

  it("ignores the browser's shortcuts and its context menu, and hides the workspace on Ctrl+W", async () => {
    await script("window.__kept = 'still here';");
    const keys = driver.actions({ async: true });
    await within(
      keys.keyDown(Key.CONTROL).sendKeys("r").sendKeys("p").sendKeys("=").keyUp(Key.CONTROL).sendKeys(Key.F5).perform(),
      "pressing Ctrl+R, Ctrl+P, Ctrl+= and F5",
    );
    const menu = await script(`const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e); return e.defaultPrevented;`);
    assert.equal(menu, true);
    assert.equal(await script("return window.__kept;"), "still here");
    assert.equal(visibleWindows(appPid).length, 1);

    await within(keys.clear(), "releasing the keys");
    await within(driver.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("w").keyUp(Key.CONTROL).perform(), "pressing Ctrl+W");
    await until(() => visibleWindows(appPid).length === 0, "the workspace is hidden");
    assert.equal(await script("return window.__kept;"), "still here");
    await call("toggle_workspace_window");
    await until(() => visibleWindows(appPid).length === 1, "the workspace is shown again");
  });

  it("moves the window when its drag strip is pressed and the pointer moves", async () => {
    const [window] = visibleWindows(appPid);
    const position = () => {
      const shell = spawnSync(XDOTOOL, ["getwindowgeometry", "--shell", window], { encoding: "utf8" }).stdout;
      return { x: Number(/^X=(-?\d+)$/m.exec(shell)[1]), y: Number(/^Y=(-?\d+)$/m.exec(shell)[1]) };
    };
    const start = position();
    // The sign-in screen's strip along the top of the window is its drag region.
    const pointer = (x, y) => spawnSync(XDOTOOL, ["mousemove", String(x), String(y)]);
    pointer(start.x + 300, start.y + 10);
    spawnSync(XDOTOOL, ["mousedown", "1"]);
    try {
      // The pointer keeps moving until the window follows: the press reaches the program through
      // the page, so the move may begin a little after the button went down.
      let step = 0;
      await until(() => {
        step = Math.min(step + 1, 250);
        pointer(start.x + 300 + 2 * step, start.y + 10 + 2 * step);
        const now = position();
        return now.x > start.x && now.y > start.y;
      }, "the window moved with the pointer");
    } finally {
      spawnSync(XDOTOOL, ["mouseup", "1"]);
    }
  });

  it("styles the shared controls as designed: selection only in fields and marked text, long menu labels cut", async () => {
    const styles = await script(`
      const gallery = document.createElement("section");
      gallery.id = "controls-gallery";
      gallery.style.cssText = "position:fixed;inset:0;z-index:2000;padding:24px;display:flex;flex-direction:column;gap:12px;background:var(--background)";
      gallery.innerHTML = \`
        <div style="display:flex;gap:8px">
          <button class="app-button app-button--primary app-button--md">Primary</button>
          <button class="app-button app-button--secondary app-button--sm">Secondary</button>
          <button class="app-button app-button--tinted app-button--sm">Tinted</button>
          <button class="app-button app-button--secondary app-button--sm" disabled>Disabled</button>
        </div>
        <input class="form-text-field" id="enabled-field" value="Selectable text" style="width:220px">
        <input class="form-text-field" id="disabled-field" value="Disabled field" disabled style="width:220px">
        <p data-selectable-text id="marked">Marked as selectable</p>
        <div class="app-menu-popup" style="width:200px">
          <div class="app-menu-item has-icon"><span class="app-menu-icon"></span><span class="app-menu-label" id="long-label">A menu label far too long to fit on one line of this menu</span></div>
          <div class="app-menu-separator"></div>
          <div class="app-menu-item" data-disabled><span class="app-menu-label">Disabled item</span></div>
        </div>\`;
      document.body.append(gallery);
      const select = (id) => { const s = getComputedStyle(document.getElementById(id)); return s.webkitUserSelect || s.userSelect; };
      const button = getComputedStyle(gallery.querySelector("button"));
      const label = document.getElementById("long-label");
      const labelStyle = getComputedStyle(label);
      return {
        enabledField: select("enabled-field"),
        disabledField: select("disabled-field"),
        marked: select("marked"),
        button: button.webkitUserSelect || button.userSelect,
        label: [labelStyle.whiteSpace, labelStyle.textOverflow, label.scrollWidth > label.clientWidth, label.getClientRects().length],
      };`);
    assert.deepEqual(styles, {
      enabledField: "text",
      disabledField: "none",
      marked: "text",
      button: "none",
      label: ["nowrap", "ellipsis", true, 1],
    });
    await screenshot("controls.png");
    await script("document.getElementById('controls-gallery').remove();");
  });

  it("opens the Settings window with its four tabs and reports how long its presentation took", async () => {
    const main = await within(driver.getWindowHandle(), "reading the window handle");
    const before = await within(driver.getAllWindowHandles(), "listing windows");
    const shownBefore = visibleWindows(appPid).length;
    const started = performance.now();
    await call("open_settings_window");
    let presentedMs = null;
    const deadline = Date.now() + CALL_MS;
    while (presentedMs === null && Date.now() < deadline) {
      if (visibleWindows(appPid).length > shownBefore) presentedMs = performance.now() - started;
      else await pause(10);
    }
    assert.notEqual(presentedMs, null, "the Settings window is shown");
    console.log(`Settings window presented ${Math.round(presentedMs)} ms after open_settings_window`);
    const settings = await until(async () => (await within(driver.getAllWindowHandles(), "listing windows")).find((handle) => !before.includes(handle)), "the Settings window's page");
    await within(driver.switchTo().window(settings), "switching to the Settings window");
    try {
      const tabs = await until(
        () => script(`const list = document.querySelector('[role="tablist"][aria-label="Settings sections"]');
          return list ? [...list.querySelectorAll('[role="tab"]')].map((tab) => tab.getAttribute("aria-label")) : null;`),
        "the Settings tabs",
      );
      assert.deepEqual(tabs, ["Account", "App", "Shortcuts", "About"]);
      assert.equal(await script("return document.title;"), "Kestro Settings");
      const loaded = await script(`return Math.round(performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd ?? -1);`);
      console.log(`Settings page: document loaded ${loaded} ms after its navigation started`);
      await script(`document.querySelector('[role="tab"][aria-label="App"]').click();`);
      await until(() => script(`return !!document.querySelector('[role="group"][aria-label="Application appearance"]');`), "the App tab");
      await screenshot("settings-app.png");
      await script(`document.querySelector('[role="tab"][aria-label="About"]').click();`);
      await until(() => script("return document.querySelector('.about-version')?.textContent?.startsWith('Version 0') ?? false;"), "the About tab's version");
      await screenshot("settings-about.png");
      // Escape hides the Settings window (closing it only hides it).
      await within(driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform(), "pressing Escape");
      await until(() => visibleWindows(appPid).length === shownBefore, "the Settings window hides");
    } finally {
      await within(driver.switchTo().window(main), "switching back to the main window");
    }
  });

  it("stores a document uploaded through the window's command layer in the session's context", async () => {
    // The command's raw-body road, signed out: the page sends the upload as the context panel's
    // editor does (the bytes as the body, the name URI-encoded in a header). The panel itself takes
    // documents in the workspace suite.
    const name = "Lebenslauf März.txt";
    const reply = await within(
      driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         fetch("ipc://localhost/project_context_add_material", { method: "POST",
           headers: { "Content-Type": "application/octet-stream", "Kestro-Call-Id": "1",
                      "x-project-id": "e2e-upload", "x-file-name": encodeURIComponent(arguments[0]) },
           body: new TextEncoder().encode("Ten years of Rust and C++.") })
           .then((r) => r.text().then((t) => done({ status: r.status, text: t })),
                 (e) => done({ status: 0, text: JSON.stringify(String(e)) }));`,
        name,
      ),
      "uploading a document",
    );
    assert.equal(reply.status, 200, reply.text);
    assert.deepEqual(
      JSON.parse(reply.text).materials.map((m) => [m.fileName, m.sizeBytes]),
      [[name, 26]],
    );
    const data = process.env.XDG_DATA_HOME;
    const stored = readdirSync(data)
      .map((folder) => join(data, folder, "project-context", "e2e-upload.json"))
      .filter((path) => existsSync(path));
    assert.equal(stored.length, 1, "one stored context of the session");
    const context = JSON.parse(readFileSync(stored[0], "utf8"));
    assert.deepEqual(context.materials.map((m) => [m.fileName, m.sizeBytes]), [[name, 26]]);
    assert.deepEqual((await call("project_context_status", { projectId: "e2e-upload" })).materials.map((m) => m.fileName), [name]);
  });
});
