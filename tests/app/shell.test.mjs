// The real application under Xvfb: it starts up through setup, hides the workspace instead of
// closing it, hands a second launch over to the running process, has its hang watchdog probe a
// page that fell silent, and quits through `quit_app`, and on SIGTERM, within the bounds of its
// exit sequence; restarted, it shows a hidden workspace again where it was.
//
// Run by ctest (app.shell) under tests/framework/run-with-display (Xvfb, a private D-Bus session,
// private HOME and XDG folders). Environment: KESTRO_APP_AUTOMATION (the program with WebDriver
// automation allowed), KESTRO_APP (the program itself, for the second launch), KESTRO_WEBDRIVER,
// KESTRO_XDOTOOL.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

// selenium-webdriver is installed once, for the end-to-end tests.
import {
  CALL_MS,
  MALFORMED_BODIES,
  callCommand,
  callWithBody,
  openSession,
  pause,
  startWebDriver,
  until,
  within,
} from "../e2e/webdriver.mjs";

const APP_AUTOMATION = process.env.KESTRO_APP_AUTOMATION;
const APP = process.env.KESTRO_APP;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
// The exit sequence waits at most 5 s for the speech workers and 2 s for the reports; the rest of
// the budget is the process going away.
const EXIT_BOUND_MS = 9_000;
// A hang guard: the window maps once its page has drawn, which a loaded two-core machine running
// other WebKit programs beside it took over 20 s to do.
const SHOWN_MS = 60_000;
// When start-up shows the workspace itself if the page has not presented it (kWorkspaceFallbackDelay
// in src/shell/setup.h): this long after setup.
const WORKSPACE_FALLBACK_MS = 12_000;
const DATA = join(process.env.XDG_DATA_HOME ?? "", "app.kestro.desktop");
const CACHE = join(process.env.XDG_CACHE_HOME ?? "", "app.kestro.desktop");
const SETTINGS = join(DATA, "settings.json");
// Where a restart puts the workspace: away from the centre, where a fresh profile starts it.
const PLACED = { x: 300, y: 200 };

// The usual file-creation mask of a desktop session, which leaves new files readable by everyone:
// the application must keep its own files private regardless. WebDriver and the programs it starts
// inherit it.
process.umask(0o022);

/** The permission bits of `path`, in octal. */
function modeOf(path) {
  return (statSync(path).mode & 0o7777).toString(8);
}

const SETUP_STEPS = [
  "builder",
  "crash_reporter",
  "setup_watchdog",
  "setup_platform_store",
  "setup_platform_initialize",
  "setup_performance_telemetry",
  "setup_settings_load",
  "setup_application_settings",
  "setup_workspace_profile",
  "setup_tray",
  "setup_finished",
  "ready",
];

/** Whether `pid` is a process that has not ended (a zombie has ended). */
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** The ids of the windows of `pid` that are mapped on the screen. */
function visibleWindows(pid) {
  const found = spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" });
  return found.stdout.split("\n").filter(Boolean);
}

/** Where the X server has window `id`: its position on the screen and its size, less the margin
 * GTK keeps around a window with a client-side title bar (_GTK_FRAME_EXTENTS). */
function windowGeometry(id) {
  const shell = execFileSync(XDOTOOL, ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const value = (name) => Number(new RegExp(`^${name}=(-?\\d+)$`, "m").exec(shell)?.[1]);
  const extents = spawnSync("xprop", ["-id", id, "_GTK_FRAME_EXTENTS"], { encoding: "utf8" }).stdout;
  const [left, right, top, bottom] = (/= (\d+), (\d+), (\d+), (\d+)/.exec(extents) ?? [0, 0, 0, 0, 0])
    .slice(1)
    .map(Number);
  return {
    x: value("X") + left,
    y: value("Y") + top,
    width: value("WIDTH") - left - right,
    height: value("HEIGHT") - top - bottom,
  };
}

/** The processes that own a window titled "Kestro", hidden or shown. */
function kestroWindowOwners() {
  const found = spawnSync(XDOTOOL, ["search", "--name", "^Kestro$"], { encoding: "utf8" });
  const owners = new Set();
  for (const id of found.stdout.split("\n").filter(Boolean)) {
    const pid = spawnSync(XDOTOOL, ["getwindowpid", id], { encoding: "utf8" }).stdout.trim();
    if (pid) owners.add(Number(pid));
  }
  return owners;
}

/** Starts the program a second time, as a desktop would; returns its exit status and run time. */
function secondLaunch() {
  const started = Date.now();
  const run = spawnSync(APP, [], { encoding: "utf8", timeout: CALL_MS });
  return { status: run.status, ms: Date.now() - started, stderr: run.stderr };
}

/** Starts the program with automation under WebKitWebDriver; its driver process, session and pid. */
async function startApplication() {
  assert.ok(APP_AUTOMATION && APP, "KESTRO_APP_AUTOMATION and KESTRO_APP name the programs");
  const started = await startWebDriver(WEBDRIVER);
  const driver = await openSession(started.url, APP_AUTOMATION);
  // The program WebKitWebDriver started; the crash reporter it starts in turn is the same
  // executable, so the newest process of that name may be the reporter rather than the app.
  const appPid = Number(
    execFileSync("pgrep", ["-P", String(started.process.pid), "-n", "-f", `^${APP_AUTOMATION}`], { encoding: "utf8" }).trim(),
  );
  assert.ok(appPid > 0, "the application's process is found");
  return { driverProcess: started.process, driver, appPid };
}

describe("the application under Xvfb", () => {
  let driverProcess;
  let driver;
  let appPid;

  /** A command called from the workspace page. */
  async function call(command, args = {}) {
    return callCommand(driver, command, args);
  }

  before(async () => {
    ({ driverProcess, driver, appPid } = await startApplication());
  });

  after(async () => {
    if (driver) await within(driver.quit(), "ending the session", 5_000).catch(() => {});
    if (appPid && alive(appPid)) process.kill(appPid, "SIGKILL");
    driverProcess?.kill();
  });

  it("reaches the end of setup with every start-up step in order and the milestones in order", async () => {
    const timings = await until(async () => {
      const now = await call("startup_timings");
      assert.equal(typeof now, "object", String(now));
      return now.pageLoadedMs !== null && now.presentedMs !== null ? now : null;
    }, "the workspace page has loaded and presented itself");
    assert.deepEqual(Object.keys(timings), ["elapsedMs", "setupMs", "readyMs", "pageLoadedMs", "presentedMs"]);
    assert.ok(timings.setupMs >= 1 && timings.setupMs <= timings.readyMs, JSON.stringify(timings));
    assert.ok(timings.readyMs <= timings.pageLoadedMs && timings.pageLoadedMs <= timings.elapsedMs, JSON.stringify(timings));
    // The page signals the workspace's first render, which shows the window.
    assert.ok(timings.presentedMs >= timings.readyMs, JSON.stringify(timings));
    await until(() => visibleWindows(appPid).length > 0, "the workspace is shown", SHOWN_MS);

    const snapshot = await call("telemetry_snapshot");
    const steps = snapshot.breadcrumbs.filter((crumb) => crumb.category === "startup").map((crumb) => crumb.data.step);
    assert.deepEqual(steps.filter((step) => SETUP_STEPS.includes(step)), SETUP_STEPS, steps.join(" "));
    assert.ok(steps.indexOf("workspace_page_load_started") < steps.indexOf("workspace_page_load_finished"), steps.join(" "));
    assert.ok(steps.includes("workspace_presented"), steps.join(" "));
    // A page that presented the workspace before the fallback's time left it nothing to do. (A
    // loaded machine may load the page for longer, and then the fallback shows the window first.)
    if (timings.presentedMs + 1 < timings.setupMs + WORKSPACE_FALLBACK_MS) {
      assert.ok(!steps.includes("workspace_show_fallback"), `${steps.join(" ")} ${JSON.stringify(timings)}`);
    }
    // A fresh profile writes the default settings at version 3: nothing to migrate.
    assert.ok(!steps.includes("setup_settings_write"), steps.join(" "));
    assert.deepEqual(Object.keys(snapshot.contexts.app_state), [
      "webview", "stealthMode", "theme", "language", "focusMode", "screenPermission", "uptimeSeconds", "sinceLaunchSeconds",
    ]);
    assert.equal(snapshot.contexts.app_state.stealthMode, false);
    assert.equal(snapshot.contexts.app_state.theme, "system");
  });

  it("keeps its folders, WebKit's folders and its settings private under the mask 022", () => {
    assert.equal(modeOf(DATA), "700");
    assert.equal(modeOf(CACHE), "700");
    assert.equal(modeOf(join(DATA, "webview")), "700");
    assert.equal(modeOf(join(CACHE, "webview")), "700");
    assert.equal(modeOf(SETTINGS), "600");
    assert.equal(modeOf(join(DATA, "diagnostics-installation-id")), "600");
  });

  it("shows the workspace of the running process on a second launch, which exits without a window of its own", async () => {
    const second = secondLaunch();
    assert.equal(second.status, 0, second.stderr);
    await until(() => visibleWindows(appPid).length > 0, "the workspace is shown", SHOWN_MS);
    assert.deepEqual([...kestroWindowOwners()], [appPid]);
  });

  it("hides the workspace when it is closed, and keeps running", async () => {
    assert.equal(await call("plugin:window|close"), null);
    await until(() => visibleWindows(appPid).length === 0, "the workspace is hidden");
    await pause(100);
    assert.ok(alive(appPid));
    assert.equal(visibleWindows(appPid).length, 0);
    assert.equal(typeof (await call("startup_timings")).elapsedMs, "number");

    assert.equal(secondLaunch().status, 0);
    await until(() => visibleWindows(appPid).length > 0, "the workspace is shown again");
  });

  it("refuses calls nested too deep or too large with 400 and keeps running and answering", async () => {
    const invalid = (command) => `malformed IPC call: invalid JSON arguments for ${command}`;
    const cases = [
      { command: "plugin:event|emit", body: MALFORMED_BODIES.deeplyNested("payload"), reply: invalid("plugin:event|emit") },
      { command: "plugin:sentry|breadcrumb", body: MALFORMED_BODIES.deeplyNested("breadcrumb"), reply: invalid("plugin:sentry|breadcrumb") },
      { command: "save_settings_state", body: MALFORMED_BODIES.deeplyNested("patch"), reply: invalid("save_settings_state") },
      {
        command: "save_settings_state",
        body: MALFORMED_BODIES.jsonPastTheCap,
        reply: "malformed IPC call: the body of save_settings_state is larger than 67108864 bytes",
      },
    ];
    for (const { command, body, reply } of cases) {
      assert.deepEqual(await callWithBody(driver, command, body), { status: 400, reply }, command);
      assert.ok(alive(appPid), `the process survives ${command}`);
      assert.equal(typeof (await call("startup_timings")).elapsedMs, "number");
    }
    assert.equal(typeof (await call("load_settings_state")).revision, "number");
  });

  it("probes a visible page that stopped its heartbeats, and only after more than 15 seconds of silence", async () => {
    // The page notes every "telemetry-heartbeat-probe" that reaches it. The page's command layer
    // puts its own delivery back whenever it finds another one, so the note-taker stays in front
    // of whatever delivery the page installs.
    await driver.executeScript(`
      window.__probes = [];
      const bridge = window.__KESTRO__;
      let inner = bridge.deliver;
      const noting = (message) => {
        if (message.kind === "event" && message.event === "telemetry-heartbeat-probe") window.__probes.push(Date.now());
        return inner(message);
      };
      Object.defineProperty(bridge, "deliver", {
        configurable: true,
        get: () => noting,
        set: (next) => { inner = next; },
      });`);
    await call("plugin:event|listen", { event: "telemetry-heartbeat-probe", handler: 9_001 });
    // One heartbeat says the page is visible; then it falls silent: its own heartbeats (every 5 s,
    // and one answering each probe) no longer reach the core.
    const lastBeat = Date.now();
    assert.equal(await call("telemetry_heartbeat", { visible: true }), null);
    await driver.executeScript(`
      const realFetch = window.fetch.bind(window);
      window.fetch = (input, init) =>
        String(input).endsWith("/telemetry_heartbeat") ? Promise.resolve(new Response("null")) : realFetch(input, init);`);
    const probedAt = await until(async () => {
      const probes = await driver.executeScript("return window.__probes;");
      return probes.length > 0 ? probes[0] : null;
    }, "the watchdog probes the silent page", 60_000);
    assert.ok(probedAt - lastBeat > 15_000, `probed ${probedAt - lastBeat} ms after the last heartbeat`);
  });

  it("quits through quit_app, saving the workspace frame, within the bounds of the exit sequence; its crash reporter ends with it", async () => {
    // The crash reporter, its own small program beside the application's, has attached.
    await until(async () => {
      const snapshot = await call("telemetry_snapshot");
      return snapshot.breadcrumbs.some((crumb) => crumb.category === "startup" && crumb.data.step === "crash_reporter_attached");
    }, "the crash reporter attaches");
    const reporter = Number(execFileSync("pgrep", ["-P", String(appPid), "-x", "kestro-crash-re"], { encoding: "utf8" }).trim());
    assert.ok(reporter > 0, "the crash reporter's process is found");
    const started = Date.now();
    // The reply may be lost when the process ends first.
    await call("quit_app").catch(() => null);
    await until(() => !alive(appPid), "the process ends", EXIT_BOUND_MS);
    assert.ok(Date.now() - started < EXIT_BOUND_MS);
    const stored = JSON.parse(readFileSync(SETTINGS, "utf8"));
    assert.equal(typeof stored.rezadovi.workspacePositionX, "number");
    assert.equal(typeof stored.rezadovi.workspaceWidth, "number");
    // An orderly quit says goodbye: the reporter ends too (it would outlive a vanished application
    // by 30 s), and takes its socket with it.
    await until(() => !running(reporter), "the crash reporter ends", EXIT_BOUND_MS);
    const runtime = join(process.env.XDG_RUNTIME_DIR ?? "", "app.kestro.desktop");
    assert.deepEqual(readdirSync(runtime).filter((name) => name.startsWith("ks-")), []);
  });
});

describe("the application restarted with its workspace saved away from the centre", () => {
  let driverProcess;
  let driver;
  let appPid;

  const call = (command, args = {}) => callCommand(driver, command, args);

  /** The shown workspace window, once there is one. */
  async function shownWindow(what) {
    const [id] = await until(() => {
      const shown = visibleWindows(appPid);
      return shown.length > 0 ? shown : null;
    }, what, SHOWN_MS);
    return id;
  }

  before(async () => {
    // The profile the run above quit with, its workspace frame moved.
    const stored = JSON.parse(readFileSync(SETTINGS, "utf8"));
    stored.rezadovi.workspacePositionX = PLACED.x;
    stored.rezadovi.workspacePositionY = PLACED.y;
    writeFileSync(SETTINGS, JSON.stringify(stored, null, 2));
    ({ driverProcess, driver, appPid } = await startApplication());
  });

  after(async () => {
    if (driver) await within(driver.quit(), "ending the session", 5_000).catch(() => {});
    if (appPid && alive(appPid)) process.kill(appPid, "SIGKILL");
    driverProcess?.kill();
  });

  it("shows the workspace again where it was hidden, and saves that place when it quits hidden", async () => {
    // The page presents the workspace once: hiding it before that would be undone by it.
    await until(async () => (await call("startup_timings")).presentedMs !== null, "the workspace page presents itself");
    const { x, y } = windowGeometry(await shownWindow("the workspace is shown"));
    assert.deepEqual({ x, y }, PLACED);
    const hideAndShow = [
      ["closed, then a second launch", () => call("plugin:window|close"), () => assert.equal(secondLaunch().status, 0)],
      ["toggled off and on, as the tray's item does", () => call("toggle_workspace_window"), () => call("toggle_workspace_window")],
    ];
    for (const [how, hide, show] of hideAndShow) {
      await hide();
      await until(() => visibleWindows(appPid).length === 0, `the workspace is hidden (${how})`);
      await show();
      const { x, y } = windowGeometry(await shownWindow(`the workspace is shown again (${how})`));
      assert.deepEqual({ x, y }, PLACED, how);
    }

    await call("toggle_workspace_window");
    await until(() => visibleWindows(appPid).length === 0, "the workspace is hidden");
    await call("quit_app").catch(() => null);
    await until(() => !alive(appPid), "the process ends", EXIT_BOUND_MS);
    const saved = JSON.parse(readFileSync(SETTINGS, "utf8")).rezadovi;
    assert.deepEqual({ x: saved.workspacePositionX, y: saved.workspacePositionY }, PLACED);
  });
});

describe("the application sent SIGTERM, as a desktop session does at logout", () => {
  let child;

  after(() => {
    if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  });

  it("saves the workspace frame and exits 0 within the bounds of the exit sequence", async () => {
    // A process of its own (its own profile and runtime folder, so it is the running instance),
    // started as a desktop starts it, so that its exit status can be seen. Its folders are in the
    // private HOME, which goes away with the display (its web processes may outlive it briefly).
    const scratch = mkdtempSync(join(process.env.HOME ?? tmpdir(), "sigterm-"));
    const folders = {};
    for (const name of ["data", "config", "cache", "runtime"]) {
      folders[name] = join(scratch, name);
      mkdirSync(folders[name]);
    }
    chmodSync(folders.runtime, 0o700);
    child = spawn(APP, [], {
      env: {
        ...process.env,
        XDG_DATA_HOME: folders.data,
        XDG_CONFIG_HOME: folders.config,
        XDG_CACHE_HOME: folders.cache,
        XDG_RUNTIME_DIR: folders.runtime,
      },
      stdio: ["ignore", "ignore", "inherit"],
    });
    const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, at: Date.now() })));
    const settings = join(folders.data, "app.kestro.desktop", "settings.json");

    // The workspace is shown where start-up put it; a fresh profile has no saved frame yet.
    const [window] = await until(() => {
      const shown = visibleWindows(child.pid);
      return shown.length > 0 ? shown : null;
    }, "the workspace is shown", SHOWN_MS);
    const before = await until(() => {
      try {
        return JSON.parse(readFileSync(settings, "utf8")).rezadovi;
      } catch {
        return null;
      }
    }, "the settings are written at start-up");
    assert.equal(before.workspacePositionX, null, JSON.stringify(before));
    const frame = windowGeometry(window);

    const sent = Date.now();
    child.kill("SIGTERM");
    const end = await within(ended, "the process ends", EXIT_BOUND_MS);
    assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null });
    assert.ok(end.at - sent < EXIT_BOUND_MS, `${end.at - sent} ms`);
    // The frame it had when the signal came, in points (the display's scale is 1).
    const stored = JSON.parse(readFileSync(settings, "utf8")).rezadovi;
    assert.deepEqual(
      [stored.workspacePositionX, stored.workspacePositionY, stored.workspaceWidth, stored.workspaceHeight],
      [frame.x, frame.y, frame.width, frame.height],
      JSON.stringify(stored),
    );
  });
});
