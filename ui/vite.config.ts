import { defineConfig } from "vitest/config";

// Node's environment, without pulling in Node's type declarations for the page's sources.
declare const process: { env: Record<string, string | undefined> };

// The build output folder is given by the caller (CMake: --outDir <build>/ui/dist). With
// KESTRO_UI_PAGE=harness the build is the framework's test page in harness/ instead, which only
// the end-to-end harness serves.
export default defineConfig({
  root: process.env.KESTRO_UI_PAGE === "harness" ? "harness" : ".",
  base: "/",
  publicDir: false,
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts"],
  },
});
