// The front end's start-up: the size of the entry chunk (as built and brotli-compressed, as the
// program stores it), and the time from page start (navigation start) to the workspace's first
// frame in the shown window in the real program, beside the bare engine's page-load time (the
// framework's minimal test page in the same engine). Needs a display: run it through
// tests/framework/run-with-display, or `ninja -C build ui_page_bench`.
//
// Environment: KESTRO_UI_DIST (build/ui/dist), KESTRO_APP_AUTOMATION, KESTRO_E2E_APP,
// KESTRO_WEBDRIVER; KESTRO_BENCH_RUNS (5 by default).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

import { openSession, startWebDriver, until, within } from "../tests/e2e/webdriver.mjs";

const DIST = process.env.KESTRO_UI_DIST;
const APP = process.env.KESTRO_APP_AUTOMATION;
const HARNESS = process.env.KESTRO_E2E_APP;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const RUNS = Number(process.env.KESTRO_BENCH_RUNS ?? 5);

function sizes(path) {
  const bytes = readFileSync(path);
  const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  return { raw: bytes.length, brotli: brotli.length, gzip: gzipSync(bytes, { level: 9 }).length };
}

function kib(n) {
  return `${(n / 1024).toFixed(1)} KiB`;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** One launch of `binary`; `measure` reads the timings from its page. */
async function launch(driverUrl, binary, measure) {
  const driver = await openSession(driverUrl, binary, ["--automation"]);
  try {
    return await measure(driver);
  } finally {
    await within(driver.quit(), "ending the session", 5_000).catch(() => {});
  }
}

const script = (driver, source) => within(driver.executeScript(source), "reading the page");
const loadEnd = (driver) =>
  until(() => script(driver, "return performance.getEntriesByType('navigation')[0]?.loadEventEnd || 0;"), "the page loads");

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

  const { process: driverProcess, url } = await startWebDriver(WEBDRIVER);
  try {
    const app = { frame: [], load: [] };
    const bare = [];
    for (let run = 0; run < RUNS; run += 1) {
      await launch(url, APP, async (driver) => {
        const frame = await until(
          () => script(driver, "return performance.getEntriesByName('kestro-workspace-first-frame')[0]?.startTime ?? null;"),
          "the workspace's first frame",
        );
        app.frame.push(frame);
        app.load.push(await loadEnd(driver));
      });
      await launch(url, HARNESS, async (driver) => bare.push(await loadEnd(driver)));
    }
    const ms = (values) => `${median(values).toFixed(0)} ms (median of ${values.length}; ${values.map((v) => v.toFixed(0)).join(", ")})`;
    console.log(`workspace, page start to first shown frame: ${ms(app.frame)}`);
    console.log(`workspace page, page start to load end: ${ms(app.load)}`);
    console.log(`bare engine, minimal page, page start to load end: ${ms(bare)}`);
  } finally {
    driverProcess.kill();
  }
}

await main();
