import { defineConfig } from "vitest/config";

import type { Plugin } from "vite";

import packageJson from "./package.json";

// Node's environment, without pulling in Node's type declarations for the page's sources.
declare const process: { env: Record<string, string | undefined> };
// The cores this process may run on (its CPU affinity), read from Node's module by a name the type
// check leaves alone.
const nodeOs = "node:os";
const { availableParallelism } = (await import(nodeOs)) as { availableParallelism(): number };

// The module of a source or package file: the command and event layer with window presentation
// (src/shared and the framework's page module) is one module, `usePresentWindow`; React's core is
// its own; the rest follows the entry and the views.
// The error-reporting and analytics client libraries are modules of their own, loaded only when
// reporting or analytics runs.
function moduleOf(id: string): string | undefined {
  if (/\/node_modules\/@sentry\/|\/src\/shared\/errorReportingClient\.ts$/.test(id)) return "errorReporting";
  if (/\/node_modules\/posthog-js\/|\/src\/shared\/analyticsClient\.ts$/.test(id)) return "analytics";
  if (/\/src\/(shared|framework)\//.test(id)) return "usePresentWindow";
  if (/\/node_modules\/react\//.test(id)) return "react";
  return undefined;
}

// The analytics deployment values, built in: CMake passes the project key, the host and the
// service's two ingestion hosts (cmake/Deployment.cmake); without them analytics is off.
const env = process.env;
const analytics = {
  key: env.KESTRO_ANALYTICS_KEY ?? "",
  host: env.KESTRO_ANALYTICS_HOST ?? "",
  ingestionHosts: [env.KESTRO_ANALYTICS_US_ORIGIN, env.KESTRO_ANALYTICS_EU_ORIGIN].filter((host) => host),
};

// The release of this build, as the error reports name it.
const release = `kestro@${packageJson.version}`;
// Modules that also record the release: those the page preloads and the error-reporting client.
const RELEASE_MODULES = new Set(["react", "usePresentWindow", "errorReporting"]);

// Every script starts with a prologue that files a debug identifier (a UUID made from the script's
// own contents) under its stack text, so that reports can tell the scripts apart in stack traces.
function scriptPrologue(): Plugin {
  return {
    name: "kestro-script-prologue",
    apply: "build",
    async renderChunk(code, chunk) {
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(code)));
      const hex = Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
      const id = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-${((parseInt(hex[16], 16) & 3) | 8).toString(16)}${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
      const releaseLine = chunk.isEntry || RELEASE_MODULES.has(chunk.name) ? `e.SENTRY_RELEASE={id:${JSON.stringify(release)}};` : "";
      const prologue =
        `!function(){try{var e=globalThis,n=(new e.Error).stack;${releaseLine}` +
        `n&&(e._sentryDebugIds=e._sentryDebugIds||{},e._sentryDebugIds[n]=${JSON.stringify(id)})}catch(e){}}();\n`;
      return { code: prologue + code, map: null };
    },
  };
}

// The build output folder is given by the caller (CMake: --outDir <build>/ui/dist). With
// KESTRO_UI_PAGE=harness the build is the framework's test page in harness/ instead, which only
// the end-to-end harness serves.
export default defineConfig({
  root: process.env.KESTRO_UI_PAGE === "harness" ? "harness" : ".",
  base: "/",
  // public/ holds the files served under their own names (/images/...): the illustrations, the
  // sign-in marks and their notes. The test page has none.
  publicDir: process.env.KESTRO_UI_PAGE === "harness" ? false : "public",
  esbuild: { jsx: "automatic" },
  plugins: [scriptPrologue()],
  define: {
    // The product website's download page, a deployment value the build passes in.
    __KESTRO_DOWNLOAD_URL__: JSON.stringify(process.env.KESTRO_DOWNLOAD_URL ?? null),
    // The product website and the support e-mail address that the About links open.
    __KESTRO_WEBSITE_ORIGIN__: JSON.stringify(process.env.KESTRO_WEBSITE_ORIGIN ?? null),
    __KESTRO_SUPPORT_EMAIL__: JSON.stringify(process.env.KESTRO_SUPPORT_EMAIL ?? null),
    __KESTRO_ANALYTICS__: JSON.stringify(analytics),
    __KESTRO_VERSION__: JSON.stringify(packageJson.version),
  },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    // The pages are read from the program itself, never over a network: the largest modules are
    // code highlighters' grammars of under 1 MB, loaded only with a code block of that language.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: { manualChunks: moduleOf },
      // Components' "use client" markers mean nothing to a page without server rendering; the
      // bundler drops them, and saying so once per file buried the build's real messages.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    // jsdom's window, a fresh one for each test file (src/testing/pageEnvironment.ts).
    environment: "./src/testing/pageEnvironment.ts",
    include: ["src/**/*.test.{ts,tsx}"],
    // The comparison with the program's command table runs as its own test (ui.command_table),
    // with the table the build wrote.
    exclude: process.env.KESTRO_COMMAND_TABLE ? [] : ["src/shared/commands.table.test.ts"],
    setupFiles: ["src/testing/setup.ts"],
    // Style sheets are left out of the tests' pages, except their text read with "?raw" (the test of
    // the workspace's motion puts them in its page itself).
    css: { include: [/\.css\?raw$/] },
    // A fresh page and fresh modules for each test file: analytics, launch and presentation state
    // live once per page, and sharing them made results depend on which files a worker ran
    // before (seen on two cores). The vmThreads pool gives each file a context of its own in a
    // worker that stays, so that jsdom and the test runner load once per worker, not once per file.
    pool: "vmThreads",
    // A worker per core, the main process's share being small, and never fewer than two: one
    // worker is handed all the files at once, in one context (src/testing/setup.ts stops such a
    // run).
    maxWorkers: Math.max(2, availableParallelism()),
    // A hang guard, not a speed check: a test of real menus and dialogs can take seconds on a
    // loaded two-core machine.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
