// Mesa's shader cache as a user's system keeps it. The display wrapper turns the cache off for the
// tests (a web process that outlives a test must not write into a folder being removed); without
// it, every new GL context compiles all its shaders again, which no user's start does after the
// first. The benches start each program with the cache on, in a folder of their own: once on an
// empty folder (the first start on a machine) and once more on what that start stored (every later
// start).
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

let made = 0;

/** A script that becomes `binary` (same process) with Mesa's shader cache in `cache`. With
 * `stamp`, it first writes its process id and the wall time in nanoseconds there, so that the
 * program's exec is timed on the clock the page's times are read on. */
export function launcher(folder, binary, cache, stamp = null) {
  mkdirSync(cache, { recursive: true });
  made += 1;
  const script = join(folder, `launch-${made}.sh`);
  const lines = ["#!/bin/sh"];
  if (stamp) lines.push(`echo "$$ $(date +%s%N)" > '${stamp}'`);
  lines.push(`MESA_SHADER_CACHE_DISABLE=false MESA_SHADER_CACHE_DIR='${cache}' exec '${binary}' "$@"`);
  writeFileSync(script, `${lines.join("\n")}\n`);
  chmodSync(script, 0o755);
  return script;
}

/** Removes `folder`; a web process still ending may write into it meanwhile, hence the retries. */
export function removeFolder(folder) {
  rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
}

export const SHADER_CACHE_NOTE =
  "shader cache: Mesa's, on as on a user's system, each program in its own folder: a first start on an empty folder, a later start on what it stored";
