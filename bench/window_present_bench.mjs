// The auxiliary windows: the time from a request to open Settings or About (a command called from
// the workspace page) to the window on the screen, in the real program signed in to the fake
// account platform; beside it, as a yardstick, the same for a window of the bare engine (the
// framework's test harness opening a second window on its minimal page). The request is timed in
// the page, as it calls the command, so that the automation's own way to the page is not counted;
// the screen is watched every few milliseconds. Each program starts twice per run, on an empty
// shader cache and on what that start stored (shader_cache.mjs). Then the memory of each
// program's process tree (its own process and the engine's processes it started, proportional set
// size) once it has sat idle, on the later start: the workspace alone, with Settings and About
// open, and the bare engine's one window, with the ratios. Needs a display:
// `ninja -C build window_present_bench`.
//
// Environment: KESTRO_WORKSPACE_AUTOMATION, KESTRO_E2E_APP, KESTRO_WEBDRIVER, KESTRO_XDOTOOL;
// KESTRO_BENCH_RUNS (5 by default); KESTRO_BENCH_IDLE_MS (3000 by default), how long each program
// sits untouched before its memory is read, which is also the time from the workspace view to the
// first request.
import { mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { callCommand, endAll, openSession, pause, programPid, startWebDriver, until, within } from "../tests/e2e/webdriver.mjs";
import { launcher, removeFolder, SHADER_CACHE_NOTE } from "./shader_cache.mjs";

const APP = process.env.KESTRO_WORKSPACE_AUTOMATION;
const HARNESS = process.env.KESTRO_E2E_APP;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const RUNS = Number(process.env.KESTRO_BENCH_RUNS ?? 5);
// An auxiliary window's presentation budget, from the request to the window on the screen.
const BUDGET_MS = 600;
// How long a program sits untouched before its memory is read.
const IDLE_MS = Number(process.env.KESTRO_BENCH_IDLE_MS ?? 3_000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (values) => `${median(values).toFixed(0)} ms (median of ${values.length}; ${values.map((v) => v.toFixed(0)).join(", ")})`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

/** Whether a window of `pid` named exactly `title` is mapped on the screen. */
function shown(pid, title) {
  const found = spawnSync(XDOTOOL, ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`], { encoding: "utf8" });
  return found.stdout.trim() !== "";
}

/** Whether any window of `pid` is mapped on the screen. */
function anyShown(pid) {
  const found = spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" });
  return found.stdout.trim() !== "";
}

/** Now, in milliseconds since the epoch, as the page's performance.timeOrigin counts. */
const wallNow = () => performance.timeOrigin + performance.now();

/** Milliseconds from calling `command` in `driver`'s page (timed there) to the window `title` on
 * the screen. */
async function requestToShown(driver, pid, command, title) {
  const asked = within(
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const at = performance.timeOrigin + performance.now();
       fetch("ipc://localhost/" + arguments[0], { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
         .then(() => done(at), () => done(at));`,
      command,
    ),
    `calling ${command}`,
  );
  const deadline = Date.now() + 60_000;
  while (!shown(pid, title)) {
    if (Date.now() > deadline) throw new Error(`${title} not on the screen within 60 s`);
    await pause(5);
  }
  const shownAt = wallNow();
  return shownAt - (await asked);
}

/** The proportional set size, in KiB, of `pid` and every process it started, and their count. */
function treeMemory(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  let kib = 0;
  let count = 0;
  const walk = (id) => {
    try {
      const rollup = readFileSync(`/proc/${id}/smaps_rollup`, "utf8");
      kib += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      count += 1;
    } catch {
      return;
    }
    for (const child of children.get(id) ?? []) walk(child);
  };
  walk(pid);
  return { kib, count };
}

/** A session on `binary`, started through `script` (a launcher of it). */
async function session(driverUrl, driverProcess, binary, script, args, body) {
  const driver = await openSession(driverUrl, script, args);
  const pid = programPid(driverProcess, binary);
  try {
    return await body(driver, pid);
  } finally {
    if (driver) await within(driver.quit(), "ending the session", 5_000).catch(() => {});
    spawnSync("kill", ["-KILL", String(pid)]);
  }
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), "kestro-window-bench-"));
  const { process: driverProcess, url } = await startWebDriver(WEBDRIVER);
  const starts = { "first start": { settings: [], about: [], bare: [] }, "later start": { settings: [], about: [], bare: [] } };
  const memory = { workspace: [], windows: [], bare: [] };
  try {
    for (let run = 0; run < RUNS; run += 1) {
      // Each program's first start fills its own cache folder, which its later start reads.
      const appCache = join(scratch, `app-${run}`);
      const bareCache = join(scratch, `bare-${run}`);
      for (const [start, times] of Object.entries(starts)) {
        const later = start === "later start";
        await session(url, driverProcess, APP, launcher(scratch, APP, appCache), [], async (driver, pid) => {
          await until(() => anyShown(pid), "the workspace on the screen", 60_000);
          // Past onboarding, as a returning user is.
          await callCommand(driver, "onboarding_navigate", { step: 0, deferred: true });
          await until(
            () => within(driver.executeScript("return document.querySelector('main.rezadovi-stage') !== null;"), "reading the page"),
            "the workspace view",
            60_000,
          );
          await pause(IDLE_MS);
          if (later) memory.workspace.push(treeMemory(pid));
          times.settings.push(await requestToShown(driver, pid, "open_settings_window", "Kestro Settings"));
          times.about.push(await requestToShown(driver, pid, "open_about_window", "About Kestro"));
          if (!later) return;
          await pause(IDLE_MS);
          memory.windows.push(treeMemory(pid));
        });
        await session(url, driverProcess, HARNESS, launcher(scratch, HARNESS, bareCache), ["--automation"], async (driver, pid) => {
          await until(() => anyShown(pid), "the harness window on the screen", 60_000);
          await pause(IDLE_MS);
          if (later) memory.bare.push(treeMemory(pid));
          times.bare.push(await requestToShown(driver, pid, "demo_open_about", "About Kestro"));
        });
      }
    }
  } finally {
    await endAll(null, driverProcess, null);
    removeFolder(scratch);
  }
  const budget = (values) => `${(median(values) / BUDGET_MS).toFixed(2)}x the ${BUDGET_MS} ms budget`;
  console.log(SHADER_CACHE_NOTE);
  console.log(`first request ${IDLE_MS} ms after the workspace view`);
  for (const [start, { settings, about, bare }] of Object.entries(starts)) {
    console.log(`${start}:`);
    console.log(`  Settings, request to shown: ${ms(settings)}, ${budget(settings)}`);
    console.log(`  About, request to shown: ${ms(about)}, ${budget(about)}`);
    console.log(`  bare engine, a second window on its minimal page, request to shown: ${ms(bare)}`);
  }
  const kib = (samples) => median(samples.map((s) => s.kib));
  const processes = (samples) => median(samples.map((s) => s.count));
  const base = kib(memory.bare);
  for (const [name, samples] of [
    ["bare engine, one window", memory.bare],
    ["workspace alone", memory.workspace],
    ["workspace with Settings and About", memory.windows],
  ]) {
    console.log(`idle memory, later start, ${name}: ${mib(kib(samples))} in ${processes(samples)} processes, ${(kib(samples) / base).toFixed(2)}x the bare engine's`);
  }
}

await main();
