// Views reach the program only through this folder: no module outside it (and the fakes of the
// tests) imports the framework's transport or sends IPC requests of its own, and what comes back is
// read as the command and event lists type it.
import { expect, it } from "vitest";

const sources = import.meta.glob(["/src/**/*.{ts,tsx}", "!/src/**/*.test.{ts,tsx}"], { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

it("leaves the transport to the command and event layer", () => {
  const outside = Object.entries(sources).filter(([path]) => !/^\/src\/(shared|framework|testing)\//.test(path));
  expect(outside.length).toBeGreaterThan(5);
  const offenders = outside
    .filter(([, text]) => /from "[./]*framework\/ipc"|ipc:\/\/|__KESTRO__/.test(text))
    .map(([path]) => path);
  expect(offenders).toEqual([]);
});

it("reads replies and payloads as the command and event lists type them, never through `as unknown`", () => {
  const offenders = Object.entries(sources)
    .filter(([path, text]) => !path.startsWith("/src/testing/") && /\bas unknown\b/.test(text))
    .map(([path]) => path);
  expect(offenders).toEqual([]);
});
