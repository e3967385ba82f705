// The front end's start-up and the process tree's idle memory, each beside the bare engine (a
// minimal window of the same engine, bare_webview: GTK and WebKitGTK alone on a minimal page,
// started directly) measured in the same run, in turn: program, bare engine, program, ... and
// medians.
//
// - the entry chunk's size (as built and brotli-compressed, as the program stores it);
// - exec to the program's window on the screen, against exec to the bare engine's page load end.
//   The program is started as a user starts it (KESTRO_APP, no automation, which would put the
//   window on the screen at once) by a wrapper that writes the time of its exec; the time its
//   window is mapped comes from one xev listening to the display (no polling, which would load
//   the X server the program is starting on); the bare engine prints its page's load end
//   (performance.timeOrigin + loadEventEnd), on the same wall clock. Each program starts twice per
//   run: on an empty shader cache (a first start) and on the cache that start stored (a later
//   start; see shader_cache.mjs);
// - the resident memory (RSS, and the proportional PSS) summed over the process tree once the
//   window has been idle for KESTRO_BENCH_SETTLE_MS and the start-up's workers (the OCR warm-up)
//   have ended, signed out (the sign-in screen), and with KESTRO_WORKSPACE also signed in (the
//   workspace on the fake account platform, its onboarding completed as the program stores it, so
//   that the workspace itself is measured), per process as well, on the later starts;
// - once, how long the crash reporter outlives the program after an orderly quit (SIGTERM).
//
// Needs a display: run it through tests/framework/run-with-display, or `ninja -C build ui_page_bench`.
// Environment: KESTRO_UI_DIST (build/ui/dist), KESTRO_APP, KESTRO_BARE_WEBVIEW, KESTRO_XEV;
// optional KESTRO_WORKSPACE (the signed-in program), KESTRO_BENCH_RUNS (5 by default),
// KESTRO_BENCH_SETTLE_MS (5000 by default).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

import { pause, until } from "../tests/e2e/webdriver.mjs";
import { launcher, removeFolder, SHADER_CACHE_NOTE } from "./shader_cache.mjs";

const DIST = process.env.KESTRO_UI_DIST;
const APP = process.env.KESTRO_APP;
const WORKSPACE = process.env.KESTRO_WORKSPACE;
const BARE = process.env.KESTRO_BARE_WEBVIEW;
const XEV = process.env.KESTRO_XEV ?? "xev";
const RUNS = Number(process.env.KESTRO_BENCH_RUNS ?? 5);
const SETTLE_MS = Number(process.env.KESTRO_BENCH_SETTLE_MS ?? 5000);

function sizes(path) {
  const bytes = readFileSync(path);
  const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  return { raw: bytes.length, brotli: brotli.length, gzip: gzipSync(bytes, { level: 9 }).length };
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/** How each program paints its pages here: where the machine has no GPU render node the program
 * asks the engine to paint on the CPU and to leave its GL compositor out (framework/web_renderer.h),
 * except under automation (the signed-in test program is started without it); the bare engine
 * keeps the engine's defaults, unless the environment already chose. */
function painting() {
  const chosen = ["WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_DMABUF_RENDERER"]
    .filter((name) => process.env[name] !== undefined)
    .map((name) => `${name}=${process.env[name]}`);
  if (chosen.length) return `both as the environment chose (${chosen.join(", ")})`;
  let renderNode = false;
  try {
    renderNode = readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
  } catch {
    // no /dev/dri at all
  }
  return renderNode
    ? "both at the engine's defaults (a GPU render node is present)"
    : "the program on the CPU without the GL compositor (no GPU render node), the bare engine at the engine's defaults";
}

// ---- The process tree ----

function readText(path) {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return "";
  }
}

/** Parent of every process now running. */
function parents() {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readText(`/proc/${name}/stat`);
    const close = stat.lastIndexOf(")");
    if (close < 0) continue;
    out.set(Number(name), Number(stat.slice(close + 2).split(" ")[1]));
  }
  return out;
}

function treeOf(root) {
  const parent = parents();
  const tree = [root];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, ppid] of parent) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

/** What a process of the tree is: the program itself, one of the engine's processes, the crash
 * reporter, a worker. */
function role(pid, root) {
  if (pid === root) return "main";
  const comm = readText(`/proc/${pid}/comm`).trim();
  if (/--kestro-[a-z-]+-worker/.test(readText(`/proc/${pid}/cmdline`))) return "worker";
  if (comm.startsWith("WebKitWebProces")) return "web";
  if (comm.startsWith("WebKitNetworkPr")) return "network";
  if (readText(`/proc/${pid}/environ`).split("\0").some((entry) => entry.startsWith("_CRASH_REPORTER_SERVER="))) {
    return "crash reporter";
  }
  return comm;
}

function kilobytes(text, key) {
  const match = text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"));
  return match ? Number(match[1]) : 0;
}

/** RSS and PSS in kB per role and summed over the tree rooted at `root`. */
function memory(root) {
  const byRole = {};
  let rss = 0;
  let pss = 0;
  for (const pid of treeOf(root)) {
    const r = kilobytes(readText(`/proc/${pid}/status`), "VmRSS");
    const p = kilobytes(readText(`/proc/${pid}/smaps_rollup`), "Pss");
    const name = role(pid, root);
    byRole[name] = { rss: (byRole[name]?.rss ?? 0) + r, pss: (byRole[name]?.pss ?? 0) + p };
    rss += r;
    pss += p;
  }
  return { rss, pss, byRole };
}

// ---- Launching ----

const scratch = mkdtempSync(join(tmpdir(), "kestro-page-bench-"));

/** A launch of `binary` with its shader cache in the folder `cache` of the scratch folder and its
 * exec stamped. */
function wrapper(binary, cache) {
  const stamp = join(scratch, `${cache}.start`);
  return { script: launcher(scratch, binary, join(scratch, cache), stamp), stamp };
}

/** Now, in milliseconds since the epoch, as the page's performance.timeOrigin counts. */
const wallNow = () => performance.timeOrigin + performance.now();

/** The top-level windows mapped on the display from now on, in order ({ at, id }), as one xev on
 * the root window reports them. */
function watchMaps() {
  const maps = [];
  const xev = spawn("stdbuf", ["-oL", XEV, "-root", "-event", "substructure"], { stdio: ["ignore", "pipe", "ignore"] });
  let pending = "";
  let mapping = false;
  xev.stdout.setEncoding("utf8");
  xev.stdout.on("data", (chunk) => {
    const at = wallNow();
    const lines = (pending + chunk).split("\n");
    pending = lines.pop();
    for (const line of lines) {
      // "MapNotify event, serial 18, synthetic NO, window 0x...," then "    event 0x..., window 0x..., override NO"
      if (line.startsWith("MapNotify event")) {
        mapping = true;
      } else if (mapping) {
        mapping = false;
        const mapped = /, window (0x[0-9a-f]+)/.exec(line);
        if (mapped) maps.push({ at, id: mapped[1] });
      }
    }
  });
  return { maps, stop: () => xev.kill() };
}

/** The process a window belongs to (its _NET_WM_PID), or 0. */
function windowPid(id) {
  try {
    const text = execFileSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    return Number(/= (\d+)/.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

function started(stamp) {
  const [pid, ns] = readText(stamp).trim().split(" ");
  return { pid: Number(pid), epochMs: Number(BigInt(ns) / 1000n) / 1000 };
}

/** Milliseconds from `execMs` to the first window of `pid` mapped since. */
async function onScreen(maps, pid, execMs) {
  const owner = new Map();
  const first = () =>
    maps.find((map) => {
      if (map.at < execMs) return false;
      if (!owner.has(map.id)) owner.set(map.id, windowPid(map.id));
      return owner.get(map.id) === pid;
    });
  const found = await until(first, "the window on the screen", 60_000);
  return found.at - execMs;
}

/** Ends the program in order (SIGTERM, as Quit does), or outright after 10 s. */
async function quit(pid) {
  const alive = () => readText(`/proc/${pid}/stat`) !== "" && !/\) Z /.test(readText(`/proc/${pid}/stat`));
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  const deadline = Date.now() + 10_000;
  while (alive() && Date.now() < deadline) await pause(50);
  if (alive()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // It ended meanwhile.
    }
  }
}

/** The idle process tree of `pid` once its window has been idle for SETTLE_MS and the start-up's
 * workers (the OCR warm-up) have ended, at most a minute more. */
async function idleMemory(pid) {
  await pause(SETTLE_MS);
  const deadline = Date.now() + 60_000;
  while (treeOf(pid).some((child) => role(child, pid) === "worker") && Date.now() < deadline) await pause(200);
  return { memory: memory(pid), pid, tree: treeOf(pid) };
}

/** One start of the program as a user starts it, through `program` (a wrapper): exec to its window
 * on the screen, then, unless `timesOnly`, the idle tree's memory; the program is then ended in
 * order, unless `afterwards` does that: it is given the result first. */
async function launchProgram(maps, program, { afterwards = (result) => quit(result.pid), timesOnly = false } = {}) {
  rmSync(program.stamp, { force: true });
  const child = spawn(program.script, [], { stdio: "ignore", env: { ...process.env, ...program.env } });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  try {
    await until(() => readText(program.stamp).trim(), "the program starting", 60_000);
    const { epochMs } = started(program.stamp);
    const times = { shown: await onScreen(maps, child.pid, epochMs) };
    if (timesOnly) return times;
    const result = { ...times, ...(await idleMemory(child.pid)) };
    result.after = await afterwards(result);
    return result;
  } finally {
    await quit(child.pid);
    await ended;
  }
}

/** One start of the bare engine through `program` (a wrapper), directly: exec to its page load end
 * and page start to load end, as it prints them, then, unless `timesOnly`, the idle tree's memory. */
async function launchBare(program, { timesOnly = false } = {}) {
  rmSync(program.stamp, { force: true });
  const child = spawn(program.script, [], { stdio: ["ignore", "pipe", "ignore"] });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  let printed = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    printed += chunk;
  });
  try {
    const [loadedAt, load] = await until(() => {
      const line = /^loaded (\S+) (\S+)$/m.exec(printed);
      return line && [Number(line[1]), Number(line[2])];
    }, "the bare engine's page loads", 60_000);
    const { pid, epochMs } = started(program.stamp);
    const times = { exec: loadedAt - epochMs, load };
    if (timesOnly) return times;
    return { ...times, ...(await idleMemory(pid)) };
  } finally {
    await quit(child.pid);
    await ended;
  }
}

/** A data folder of its own for a signed-in start, with the onboarding walkthrough completed as
 * the program stores it (onboarding.json in its data folder), so that it opens on the workspace. */
function completedOnboarding(name) {
  const data = join(scratch, `${name}-data`);
  const folder = join(data, "app.kestro.desktop");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, "onboarding.json"), JSON.stringify({ step: 2, completed: true, deferred: false }), { mode: 0o600 });
  return data;
}

/** How long the crash reporter of a program outlives it after an orderly quit (at most 45 s). */
async function reporterAfterQuit(result) {
  const reporters = result.tree.filter((pid) => role(pid, result.pid) === "crash reporter");
  await quit(result.pid);
  const quitAt = Date.now();
  if (reporters.length === 0) return "no crash reporter was running";
  const gone = () => reporters.every((pid) => readText(`/proc/${pid}/stat`) === "" || /\) Z /.test(readText(`/proc/${pid}/stat`)));
  while (!gone() && Date.now() - quitAt < 45_000) await pause(50);
  return gone() ? `gone ${Date.now() - quitAt} ms after the program ended` : "still running 45 s after the program ended";
}

function printMemory(label, runs) {
  const rss = runs.map((r) => r.memory.rss);
  const pss = runs.map((r) => r.memory.pss);
  const roles = [...new Set(runs.flatMap((r) => Object.keys(r.memory.byRole)))];
  const parts = roles.map((name) => `${name} ${mib(median(runs.map((r) => r.memory.byRole[name]?.rss ?? 0)))}`).join(", ");
  console.log(`  ${label}: RSS ${mib(median(rss))}, PSS ${mib(median(pss))} (${parts})`);
  return { rss: median(rss), pss: median(pss) };
}

async function main() {
  const index = readFileSync(join(DIST, "index.html"), "utf8");
  const entry = index.match(/<script type="module"[^>]*src="([^"]+)"/)[1];
  const preloaded = [entry, ...[...index.matchAll(/<link rel="(?:modulepreload|stylesheet)"[^>]*href="([^"]+)"/g)].map((m) => m[1])];
  const entrySize = sizes(join(DIST, entry));
  const first = preloaded.map((path) => sizes(join(DIST, path))).reduce((a, b) => ({
    raw: a.raw + b.raw,
    brotli: a.brotli + b.brotli,
    gzip: a.gzip + b.gzip,
  }));
  console.log(`entry chunk ${entry}: ${kib(entrySize.raw)}, brotli ${kib(entrySize.brotli)}, gzip ${kib(entrySize.gzip)}`);
  console.log(`what the page loads before the view (${preloaded.length} files): ${kib(first.raw)}, brotli ${kib(first.brotli)}`);

  const { maps, stop } = watchMaps();
  try {
    const first = { app: [], bare: [], workspace: [] };
    const results = { app: [], bare: [], workspace: [] };
    for (let run = 0; run < RUNS; run += 1) {
      // Each program's first start fills its own cache folder, which its later start reads.
      const app = wrapper(APP, `app-${run}`);
      const bare = wrapper(BARE, `bare-${run}`);
      // The signed-in test program without automation, as a user's program runs, on the workspace.
      const workspace = WORKSPACE
        ? { ...wrapper(WORKSPACE, `workspace-${run}`), env: { KESTRO_WITHOUT_AUTOMATION: "1", XDG_DATA_HOME: completedOnboarding(`workspace-${run}`) } }
        : null;
      first.app.push(await launchProgram(maps, app, { timesOnly: true }));
      first.bare.push(await launchBare(bare, { timesOnly: true }));
      if (workspace) first.workspace.push(await launchProgram(maps, workspace, { timesOnly: true }));
      results.app.push(await launchProgram(maps, app));
      results.bare.push(await launchBare(bare));
      if (workspace) results.workspace.push(await launchProgram(maps, workspace));
    }
    const ms = (values) => `${median(values).toFixed(0)} ms (median of ${values.length}; ${values.map((v) => v.toFixed(0)).join(", ")})`;
    const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
    console.log(`load average at the end: ${readText("/proc/loadavg").split(" ").slice(0, 3).join(" ")}`);
    console.log(`page painting: ${painting()}`);
    console.log(SHADER_CACHE_NOTE);
    for (const [start, runs] of [
      ["first start", first],
      ["later start", results],
    ]) {
      const appShown = runs.app.map((r) => r.shown);
      const bareExec = runs.bare.map((r) => r.exec);
      console.log(`${start}:`);
      console.log(`  program, exec to its window on the screen: ${ms(appShown)}`);
      console.log(`  bare engine, exec to page load end: ${ms(bareExec)}`);
      console.log(`  start-up ratio (exec to window on the screen / bare exec to page loaded): ${ratio(appShown, bareExec)}x`);
      console.log(`  bare engine, minimal page, page start to load end: ${ms(runs.bare.map((r) => r.load))}`);
      if (WORKSPACE) {
        const signedIn = runs.workspace.map((r) => r.shown);
        console.log(`  signed-in program, exec to its window on the screen: ${ms(signedIn)}, ${ratio(signedIn, bareExec)}x the bare engine's page load`);
      }
    }

    console.log(`idle memory over the process tree, later starts, ${SETTLE_MS} ms after the window is on the screen (medians):`);
    const signedOut = printMemory("program, signed out", results.app);
    const yardstick = printMemory("bare engine", results.bare);
    console.log(`memory ratio, signed out / bare engine: RSS ${(signedOut.rss / yardstick.rss).toFixed(2)}x, PSS ${(signedOut.pss / yardstick.pss).toFixed(2)}x`);
    if (WORKSPACE) {
      const signedIn = printMemory("program, signed-in workspace", results.workspace);
      console.log(`memory ratio, signed in / bare engine: RSS ${(signedIn.rss / yardstick.rss).toFixed(2)}x, PSS ${(signedIn.pss / yardstick.pss).toFixed(2)}x`);
    }

    const last = await launchProgram(maps, wrapper(APP, "app-0"), { afterwards: reporterAfterQuit });
    console.log(`crash reporter after an orderly quit: ${last.after}`);
  } finally {
    stop();
    removeFolder(scratch);
  }
}

await main();
