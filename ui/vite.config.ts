import { defineConfig } from "vitest/config";

// The build output folder is given by the caller (CMake: --outDir <build>/ui/dist).
export default defineConfig({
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
