// Hostile answers streamed into the note view, each beside a normal answer of the same size: a
// table with a 1,000-column header and 2,000 one-"|" rows, 500 formulas of 2,000 characters, a
// 60,000-line code block, a 10,000-deep quote, 50,000 tasks, and a 205 KB answer with CR LF line
// ends. Each answer grows in pieces of 4 KiB, one a frame (16 ms), in a read-only note section,
// then the page is left to settle (its frame and idle-time work) for up to a minute.
//
// The view follows the answer's end: the windows of a long answer away from it give up their
// elements, as in the window (where the engine reports what is near the view).
//
// It runs the page's own modules (bundled by esbuild) in Node on jsdom, each answer in a process
// of its own, and prints per answer:
// - the longest main-thread hold: the longest single task of the page's event loop (a piece
//   arriving and its render, a scheduler task, a frame, an idle job, a typesetting slice);
//   jsdom does no layout or painting, so the real window holds longer by those;
// - the time holds over 100 ms took together, and the time to settle;
// - the elements of the page once settled, and the JavaScript heap then (after a collection).
// An answer is streamed and settled for at most KESTRO_BENCH_CASE_S seconds (240 by default);
// one that takes longer is measured as far as it got, and the share streamed is shown. KESTRO_BENCH_JOBS answers run at a time (2 by default); KESTRO_BENCH_CASES picks
// answers by name (comma-separated). KESTRO_UI_SRC points at another ui/ tree to compare with.
//
// With KESTRO_BARE_WEBVIEW set to the bare engine (bench/bare_webview.c) and a display, each answer
// runs in the engine's window instead, with the page's styles, in an 800 by 600 view whose reader
// stays at the top, and it prints per answer:
// - the longest hold of the page's main thread, layout and painting included: the longest gap of
//   a timer chain that asks to run every few milliseconds (so the holds are overstated by those);
// - the time in holds over 100 ms, and the time to settle (no hold over 50 ms and the same
//   elements for 2 s);
// - the elements of the page once settled, and the web process's memory: its peak and once settled;
// - then the reader jumps to the middle of the answer: the longest hold of the jump, and whether
//   the middle of the view shows text a second later.
//
// `node bench/ui_answer_render_bench.mjs` (or `ninja -C build ui_answer_render_bench`, and
// `ninja -C build ui_answer_window_bench` for the engine's window).
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = fileURLToPath(import.meta.url);
const ui = resolve(process.env.KESTRO_UI_SRC ?? join(dirname(here), "..", "ui"));
// The packages of the tree measured when it has its own (one copy of React for its modules and the
// page's entry), else this tree's.
const packages = existsSync(join(ui, "node_modules")) ? ui : join(dirname(here), "..", "ui");
const PIECE = 4096;
const FRAME_MS = 16;
const SETTLE_MS = 60_000;
const CASE_S = Number(process.env.KESTRO_BENCH_CASE_S ?? 240);
const JOBS = Number(process.env.KESTRO_BENCH_JOBS ?? 2);

// ---- Answers

function formula(n) {
  let tex = "";
  for (let k = 0; tex.length < 1980; k++) tex += `a_{${n % 97}}^{${k % 10}}+`;
  return `${tex}z`.padEnd(2000, "z");
}

/** A normal answer of about `size` characters: headings, prose with inline code and formulas,
 * lists, short code blocks, small tables and a display formula now and then. */
function normal(size, lineEnd = "\n") {
  const parts = [];
  let length = 0;
  for (let n = 0; length < size; n++) {
    const code = Array.from({ length: 20 }, (_, k) => `    total_${k} = compute(values[${k}], ${n}) + offset  # step ${k}`).join("\n");
    const part = [
      `## Part ${n}`,
      `The **result** of step ${n} uses \`compute()\` with $x_${n % 10}^2 + y$ and stays within the *expected* range for every input.`,
      `- first point of ${n}\n- second point with \`code\`\n- third point\n  - nested detail`,
      `\`\`\`python\ndef step_${n}(values, offset):\n${code}\n    return total_0\n\`\`\``,
      `| Name | Value | Unit |\n|---|---:|---|\n| alpha | ${n} | m |\n| beta | ${n * 2} | s |`,
      `$$\\sum_{i=1}^{${n % 50 + 2}} \\frac{i^2}{${n % 7 + 1}}$$`,
    ].join("\n\n");
    parts.push(part);
    length += part.length + 2;
  }
  return parts.join("\n\n").slice(0, size).split("\n").join(lineEnd);
}

const tasksOf = (count) =>
  Array.from({ length: count }, (_, n) => ({ title: "", question: `What is the value of item ${n} in the list?`, answer: `Item ${n} has the value ${n * 3}.` }));

const CASES = {
  table: () => {
    const header = `| ${Array.from({ length: 1000 }, (_, n) => `c${n}`).join(" | ")} |`;
    const delimiter = `|${"---|".repeat(1000)}`;
    return { text: [header, delimiter, ...Array(2000).fill("|")].join("\n") };
  },
  formulas: () => ({ text: Array.from({ length: 500 }, (_, n) => `$$${formula(n)}$$`).join("\n\n") }),
  code: () => ({ text: `\`\`\`python\n${Array.from({ length: 60_000 }, (_, n) => `value_${n} = compute(${n}, "item")  # line ${n}`).join("\n")}\n\`\`\`` }),
  quote: () => ({ text: `${">".repeat(10_000)} deep\n\n${normal(2000)}` }),
  tasks: (api) => {
    const tasks = tasksOf(50_000);
    return { text: api.formatNoteDocument(tasks), questions: tasks.map(api.taskQuestionText) };
  },
  crlf: () => ({ text: normal(205 * 1024, "\r\n") }),
};

// ---- One answer, in a process of its own

async function runCase(bundle, name, kind) {
  const { JSDOM } = createRequire(join(packages, "package.json"))("jsdom");
  const dom = new JSDOM('<!doctype html><html><body><div id="root"></div></body></html>', { url: "http://localhost/", pretendToBeVisual: true });
  const page = dom.window;

  // Every task of the event loop is timed: timers, immediates (React's scheduler), frames and
  // idle callbacks all go through these.
  let longest = 0;
  let over100 = 0;
  let pending = 0;
  const timed = (run) => (...args) => {
    const start = performance.now();
    try {
      run(...args);
    } finally {
      const held = performance.now() - start;
      longest = Math.max(longest, held);
      if (held > 100) over100 += held;
    }
  };
  const realTimeout = setTimeout;
  const realClear = clearTimeout;
  const realImmediate = setImmediate;
  const live = new Set();
  const timeout = (run, ms, ...args) => {
    pending++;
    const handle = realTimeout(
      timed(() => {
        live.delete(handle);
        pending--;
        run(...args);
      }),
      ms,
    );
    live.add(handle);
    return handle;
  };
  const clear = (handle) => {
    if (live.delete(handle)) pending--;
    realClear(handle);
  };
  globalThis.setTimeout = timeout;
  globalThis.clearTimeout = clear;
  // React's scheduler runs its work in immediates: a render it has queued is work still to do.
  globalThis.setImmediate = (run, ...args) => {
    pending++;
    return realImmediate(
      timed(() => {
        pending--;
        run(...args);
      }),
    );
  };
  page.setTimeout = timeout;
  page.clearTimeout = clear;
  page.requestAnimationFrame = (run) => timeout(() => run(performance.now()), FRAME_MS);
  page.cancelAnimationFrame = clear;
  page.requestIdleCallback = (run) => {
    const start = performance.now();
    return timeout(() => run({ didTimeout: false, timeRemaining: () => Math.max(0, 50 - (performance.now() - start)) }), 1);
  };
  page.cancelIdleCallback = clear;
  for (const key of Object.getOwnPropertyNames(page)) {
    if (!(key in globalThis)) Object.defineProperty(globalThis, key, { value: page[key], configurable: true, writable: true });
  }
  for (const key of ["requestAnimationFrame", "cancelAnimationFrame", "requestIdleCallback", "cancelIdleCallback"]) globalThis[key] = page[key];
  // jsdom lays nothing out: a stand-in for the engine's intersection observers puts the view where
  // a reader following the stream has it, at the answer's end. Once a frame, each watched element
  // that is new or crossed the view's edge is reported: the last few windows of a long answer are
  // near the view, the others away, a rendered one 200 px tall. (Asking the page for its windows
  // would walk all of jsdom's tree each frame.)
  const observers = new Set();
  const NEAR = 3;
  const report = timed(() => {
    for (const { callback, targets } of observers) {
      const entries = [];
      const order = [...targets.keys()].sort((a, b) => (a.compareDocumentPosition(b) & page.Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
      for (const [target, last] of targets) {
        const near = order.indexOf(target) >= order.length - NEAR;
        if (near === last) continue;
        targets.set(target, near);
        const height = target.childElementCount ? 200 : parseFloat(target.style.height || "0");
        entries.push({ target, isIntersecting: near, rootBounds: { height: 800 }, boundingClientRect: { top: 0, height } });
      }
      if (entries.length) callback(entries);
    }
  });
  const frames = () => realTimeout(() => (report(), frames()), FRAME_MS);
  frames();
  page.IntersectionObserver = class {
    constructor(callback) {
      this.watch = { callback, targets: new Map() };
      observers.add(this.watch);
    }
    observe(target) {
      this.watch.targets.set(target, null);
    }
    unobserve(target) {
      this.watch.targets.delete(target);
    }
    disconnect() {
      observers.delete(this.watch);
    }
  };
  globalThis.IntersectionObserver = page.IntersectionObserver;
  globalThis.window = page;
  globalThis.document = page.document;
  Object.defineProperty(globalThis, "navigator", { value: page.navigator, configurable: true });
  globalThis.IS_REACT_ACT_ENVIRONMENT = false;
  const consoleError = console.error;
  let errors = 0;
  console.error = (...args) => {
    if (errors++ === 0 && process.env.KESTRO_BENCH_VERBOSE) consoleError(...args);
  };

  const api = await import(pathToFileURL(bundle).href);
  const answer = kind === "normal" ? { text: normal(CASES[name](api).text.length, name === "crlf" ? "\r\n" : "\n") } : CASES[name](api);
  const { text, questions = null } = answer;
  const root = api.createRoot(page.document.getElementById("root"));
  const show = (shown) =>
    root.render(
      api.createElement(api.NoteView, {
        language: "en",
        note: { id: "n", text: shown, readOnly: true, captureSessionStarts: [0], captureSessionKinds: ["select"], captureSessionQuestions: [questions] },
        onTextChange: () => {},
        onCopy: async () => {},
      }),
    );
  global.gc?.();
  const heapBefore = process.memoryUsage().heapUsed;
  const started = performance.now();
  // An answer that takes too long is measured as far as it got.
  const deadline = started + (CASE_S - 20) * 1000;
  let end = 0;
  await new Promise((done) => {
    const next = () => {
      end = Math.min(text.length, end + PIECE);
      show(text.slice(0, end));
      if (end < text.length && performance.now() < deadline) timeout(next, FRAME_MS);
      else done();
    };
    timeout(next, 0);
  });
  const streamed = performance.now() - started;
  // Settled: nothing waits on a timer, an immediate, a frame or an idle period any more, and still
  // nothing after the microtasks and a turn of the event loop had their chance to queue more.
  const quiet = async () => {
    if (pending > 0) return false;
    await new Promise((wake) => realTimeout(wake, 0));
    return pending === 0;
  };
  while (!(await quiet()) && performance.now() - started - streamed < SETTLE_MS && performance.now() < deadline) await new Promise((wake) => realTimeout(wake, 50));
  const settled = performance.now() - started;
  // The count is of the settled page: a page that still changes a few frames later is marked so.
  const elements = page.document.getElementsByTagName("*").length;
  await new Promise((wake) => realTimeout(wake, 10 * FRAME_MS));
  const changing = page.document.getElementsByTagName("*").length !== elements;
  global.gc?.();
  console.error = consoleError;
  return {
    name,
    kind,
    size: text.length,
    shown: end / text.length,
    longest,
    over100,
    streamed,
    settled,
    quiet: pending === 0 && !changing,
    elements,
    heap: (process.memoryUsage().heapUsed - heapBefore) / 2 ** 20,
    errors,
  };
}

// ---- The runs

async function build(dir, forWindow = false) {
  const esbuild = createRequire(join(packages, "package.json"))("esbuild");
  const entry = join(dir, "entry.tsx");
  writeFileSync(
    entry,
    [
      `import ${JSON.stringify(join(ui, "src/shared/i18n"))};`,
      `export { NoteView } from ${JSON.stringify(join(ui, "src/workspace/notes/NoteView"))};`,
      `export { formatNoteDocument, taskQuestionText } from ${JSON.stringify(join(ui, "src/workspace/answers/noteFormat"))};`,
      `export { createElement } from "react";`,
      `export { createRoot } from "react-dom/client";`,
    ].join("\n"),
  );
  // For the engine's window: a classic script (a page from a file may not load modules), and the
  // page's styles and fonts beside it.
  const out = join(dir, forWindow ? "page.js" : "page.mjs");
  await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    format: forWindow ? "iife" : "esm",
    globalName: forWindow ? "KestroBench" : undefined,
    platform: "browser",
    outfile: out,
    jsx: "automatic",
    nodePaths: [join(packages, "node_modules")],
    loader: forWindow
      ? { ".css": "css", ".woff2": "file", ".woff": "file", ".ttf": "file", ".svg": "file", ".png": "file" }
      : { ".css": "empty", ".woff2": "empty", ".woff": "empty", ".ttf": "empty", ".svg": "empty", ".png": "empty" },
    // English only: the other locale modules are loaded through the page bundler's glob imports.
    banner: { js: "const __benchNoLocales = () => ({});" },
    define: {
      "import.meta.glob": "__benchNoLocales",
      "process.env.NODE_ENV": '"production"',
      __KESTRO_DOWNLOAD_URL__: "null",
      __KESTRO_WEBSITE_ORIGIN__: "null",
      __KESTRO_SUPPORT_EMAIL__: "null",
      __KESTRO_ANALYTICS__: "null",
      __KESTRO_VERSION__: '"bench"',
    },
    logLevel: "silent",
  });
  return out;
}

function runChild(bundle, name, kind) {
  return new Promise((done) => {
    const child = spawn(process.execPath, ["--expose-gc", "--max-old-space-size=8192", here, "--case", name, kind], {
      env: { ...process.env, KESTRO_BENCH_BUNDLE: bundle },
      stdio: ["ignore", "pipe", "inherit"],
    });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    const timer = setTimeout(() => child.kill("SIGKILL"), (CASE_S + 60) * 1000);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      const line = output.trim().split("\n").pop() ?? "";
      try {
        done(JSON.parse(line));
      } catch {
        done({ name, kind, failed: signal === "SIGKILL" ? `held the page past ${CASE_S + 60} s` : `ended with ${signal ?? code}` });
      }
    });
  });
}

// ---- One answer in the engine's window

/** The page's script for one answer: the answers' builders, a timer chain timing the holds, the
 * stream, the settling and the report in the page's title. */
function windowScript(name, kind) {
  const cases = Object.entries(CASES)
    .map(([key, make]) => `${key}: ${make}`)
    .join(",\n");
  return `"use strict";
const PIECE = ${PIECE}, FRAME_MS = ${FRAME_MS}, SETTLE_MS = ${SETTLE_MS}, CASE_S = ${CASE_S};
${formula}
${normal}
const tasksOf = ${tasksOf};
const CASES = {${cases}};
(async () => {
  const api = KestroBench;
  const name = ${JSON.stringify(name)};
  const answer = ${JSON.stringify(kind)} === "normal" ? { text: normal(CASES[name](api).text.length, name === "crlf" ? "\\r\\n" : "\\n") } : CASES[name](api);
  const { text, questions = null } = answer;
  let longest = 0, over100 = 0, lastTick = performance.now(), lastLong = performance.now();
  const tick = () => {
    const now = performance.now();
    const held = now - lastTick;
    longest = Math.max(longest, held);
    if (held > 100) over100 += held;
    if (held > 50) lastLong = now;
    lastTick = now;
    setTimeout(tick, 0);
  };
  const root = api.createRoot(document.getElementById("root"));
  const show = (shown) =>
    root.render(api.createElement(api.NoteView, {
      language: "en",
      note: { id: "n", text: shown, readOnly: true, captureSessionStarts: [0], captureSessionKinds: ["select"], captureSessionQuestions: [questions] },
      onTextChange: () => {},
      onCopy: async () => {},
    }));
  await new Promise((ready) => requestAnimationFrame(() => setTimeout(ready, 200)));
  const started = performance.now();
  lastTick = started;
  tick();
  const deadline = started + (CASE_S - 20) * 1000;
  let end = 0;
  await new Promise((done) => {
    const next = () => {
      end = Math.min(text.length, end + PIECE);
      show(text.slice(0, end));
      if (end < text.length && performance.now() < deadline) setTimeout(next, FRAME_MS);
      else done();
    };
    setTimeout(next, 0);
  });
  const streamed = performance.now() - started;
  const count = () => document.getElementsByTagName("*").length;
  let elements = count(), sameSince = performance.now();
  while (performance.now() - started - streamed < SETTLE_MS && performance.now() < deadline) {
    await new Promise((wake) => setTimeout(wake, 100));
    const now = count();
    if (now !== elements) { elements = now; sameSince = performance.now(); }
    if (performance.now() - sameSince > 2000 && performance.now() - lastLong > 2000) break;
  }
  const settled = Math.min(sameSince, performance.now()) - started;
  elements = count();
  const quiet = performance.now() - sameSince > 2000;
  // The reader jumps to the middle of the answer: what shows there after a few frames, and the
  // longest hold of the jump (the windows there rendering again).
  const area = document.querySelector(".workspace-note-scroll");
  const holdsBefore = longest;
  const overBefore = over100;
  longest = 0;
  area.scrollTop = area.scrollHeight / 2;
  await new Promise((wake) => setTimeout(wake, 1000));
  const middle = document.elementFromPoint(area.clientWidth / 2, area.clientHeight / 2);
  const jump = { hold: longest, shows: middle && middle.closest(".markdown-answer") && (middle.textContent || "").trim() ? "text" : "nothing" };
  document.title = "result " + JSON.stringify({ name, kind: ${JSON.stringify(kind)}, size: text.length, shown: end / text.length, longest: holdsBefore, over100: overBefore, streamed, settled, quiet, elements, jump });
})().catch((error) => (document.title = "failed " + String(error && error.stack || error)));
`;
}

/** The engine's web processes started by the process \`pid\` (its descendants). */
function webProcesses(pid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const descends = (at) => {
    for (let up = parents.get(at); up; up = parents.get(up)) if (up === pid) return true;
    return false;
  };
  return [...parents.keys()].filter((at) => {
    if (!descends(at)) return false;
    try {
      return readFileSync(`/proc/${at}/cmdline`, "utf8").includes("WebKitWebProcess");
    } catch {
      return false;
    }
  });
}

/** A process's resident memory now and at its peak, in MB. */
function memory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0) / 1024;
    return { rss: field("VmRSS"), peak: field("VmHWM") };
  } catch {
    return { rss: 0, peak: 0 };
  }
}

function runInWindow(dir, name, kind) {
  const page = join(dir, `${name}-${kind}.html`);
  writeFileSync(join(dir, `${name}-${kind}.js`), windowScript(name, kind));
  writeFileSync(
    page,
    `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="page.css">` +
      `<style>html, body { margin: 0; height: 100%; } #root { height: 100%; }</style></head>` +
      `<body><div id="root"></div><script src="page.js"></script><script src="${name}-${kind}.js"></script></body></html>`,
  );
  return new Promise((done) => {
    const child = spawn(process.env.KESTRO_BARE_WEBVIEW, [pathToFileURL(page).href], { stdio: ["ignore", "pipe", "inherit"] });
    let output = "";
    let result = null;
    let peak = 0;
    // The peak of a web process gone by the end would be lost: it is read as the answer runs too.
    const watch = setInterval(() => webProcesses(child.pid).forEach((pid) => (peak = Math.max(peak, memory(pid).peak))), 1000);
    const timer = setTimeout(() => child.kill("SIGKILL"), (CASE_S + 60) * 1000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const lines = output.split("\n");
      output = lines.pop();
      for (const line of lines) {
        if (line.startsWith("title result ")) {
          result = JSON.parse(line.slice("title result ".length));
          const now = webProcesses(child.pid).map(memory);
          result.heap = now.reduce((sum, { rss }) => sum + rss, 0);
          result.peak = Math.max(peak, ...now.map((entry) => entry.peak));
          child.kill("SIGTERM");
        } else if (line.startsWith("title failed ")) {
          result = { name, kind, failed: line.slice("title failed ".length) };
          child.kill("SIGTERM");
        }
      }
    });
    child.on("exit", (code, signal) => {
      clearInterval(watch);
      clearTimeout(timer);
      done(result ?? { name, kind, failed: signal === "SIGKILL" ? `held the page past ${CASE_S + 60} s` : `ended with ${signal ?? code}` });
    });
  });
}

function row(result) {
  const label = `${result.name} (${result.kind})`.padEnd(20);
  if (result.failed) return `${label} ${result.failed}`;
  const ms = (value) => `${Math.round(value).toLocaleString("en")} ms`;
  return [
    label,
    `${(result.size / 1024).toFixed(0).padStart(5)} KB`,
    `longest hold ${ms(result.longest).padStart(10)}`,
    `over 100 ms ${ms(result.over100).padStart(10)}`,
    `settled ${ms(result.settled).padStart(10)}${result.quiet ? "" : " (still busy)"}`,
    result.shown < 1 ? `(streamed ${(result.shown * 100).toFixed(0)}% by the deadline)` : "",
    `elements ${result.elements.toLocaleString("en").padStart(10)}`,
    result.peak === undefined ? `heap ${result.heap.toFixed(0).padStart(5)} MB` : `web process ${result.heap.toFixed(0).padStart(5)} MB (peak ${result.peak.toFixed(0)} MB)`,
    result.jump ? `jump to the middle: hold ${ms(result.jump.hold)}, shows ${result.jump.shows}` : "",
    result.errors ? `(${result.errors} errors logged)` : "",
  ].join("  ");
}

async function main() {
  const at = process.argv.indexOf("--case");
  if (at >= 0) {
    const result = await runCase(process.env.KESTRO_BENCH_BUNDLE, process.argv[at + 1], process.argv[at + 2]);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    process.exit(0);
  }
  const dir = mkdtempSync(join(tmpdir(), "kestro-answer-bench-"));
  try {
    const inWindow = !!process.env.KESTRO_BARE_WEBVIEW;
    const bundle = process.env.KESTRO_BENCH_BUNDLE ?? (await build(dir, inWindow));
    const names = process.env.KESTRO_BENCH_CASES ? process.env.KESTRO_BENCH_CASES.split(",") : Object.keys(CASES);
    const runs = names.flatMap((name) => [
      [name, "hostile"],
      [name, "normal"],
    ]);
    const results = new Map();
    let next = 0;
    const worker = async () => {
      while (next < runs.length) {
        const [name, kind] = runs[next++];
        results.set(`${name}/${kind}`, await (inWindow ? runInWindow(dir, name, kind) : runChild(bundle, name, kind)));
      }
    };
    await Promise.all(Array.from({ length: inWindow ? 1 : JOBS }, worker));
    console.log(`Answers streamed in ${PIECE}-byte pieces into the note view ${inWindow ? "in the engine's window" : "on jsdom"} (${ui})`);
    for (const [name, kind] of runs) console.log(row(results.get(`${name}/${kind}`)));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

await main();
