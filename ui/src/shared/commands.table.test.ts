// @vitest-environment node
// The front end's command list against the program's command table (KESTRO_COMMAND_TABLE: the
// JSON list of names that the build writes with tests/app/command_table_main.cpp).
import { expect, it } from "vitest";

import { commandNames } from "./commands";

declare const process: { env: Record<string, string | undefined> };

it("lists exactly the commands of the program's table", async () => {
  const path = process.env.KESTRO_COMMAND_TABLE;
  expect(path, "KESTRO_COMMAND_TABLE names the table the build wrote").toBeTruthy();
  const fs = (await import(/* @vite-ignore */ "node:fs" as string)) as { readFileSync(path: string, encoding: "utf8"): string };
  const table = JSON.parse(fs.readFileSync(path as string, "utf8")) as string[];
  expect(table.length).toBeGreaterThan(100);
  const listed = new Set<string>(commandNames);
  const program = new Set(table);
  expect({
    missingInTheFrontEnd: table.filter((name) => !listed.has(name)),
    missingInTheProgram: commandNames.filter((name) => !program.has(name)),
  }).toEqual({ missingInTheFrontEnd: [], missingInTheProgram: [] });
});
