// How the front end's modules import each other: no module reaches itself again through its
// imports (type-only and on-demand imports count), and every import between the folders of
// ui/src points down the layers of the table below. Test modules and the test support (testing/)
// may import anything.
import { describe, expect, it } from "vitest";

/** The folders of ui/src and the folders each of them may import from ("" holds the files at the
 * top, the entry module). A new folder gets its line here. */
const MAY_IMPORT: Readonly<Record<string, readonly string[]>> = {
  framework: [],
  locales: [],
  shared: ["framework", "locales"],
  controls: ["framework", "shared"],
  clients: ["framework", "shared"],
  about: ["shared", "controls", "clients"],
  settings: ["shared", "controls", "clients", "about"],
  workspace: ["shared", "controls", "clients", "settings"],
  entry: ["shared", "controls", "clients", "about", "settings", "workspace"],
  "": ["entry", "shared", "controls"],
};

const EXTENSIONS = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

/** The relative module specifiers of a source: static imports and re-exports (type-only ones too),
 * side-effect imports and on-demand imports. Comment lines are left out. */
function specifiers(source: string): string[] {
  const code = source
    .split("\n")
    .filter((line) => !/^\s*(\/\/|\/\*|\*)/.test(line))
    .join("\n");
  const found: string[] = [];
  for (const match of code.matchAll(/\b(?:import|export)\s+(?:type\s+)?(?:[^"';]*?\sfrom\s*)?["']([^"']+)["']/g)) found.push(match[1]);
  for (const match of code.matchAll(/\bimport\(\s*["']([^"']+)["']\s*\)/g)) found.push(match[1]);
  return found.filter((specifier) => specifier.startsWith(".")).map((specifier) => specifier.replace(/\?.*$/, ""));
}

/** `specifier` seen from the module at `from` ("/src/a/b.ts"), as a path of the tree. */
function joined(from: string, specifier: string): string {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  return parts.join("/");
}

/** The folder of ui/src a path belongs to ("" for the files at the top). */
function folderOf(path: string): string {
  const rest = path.replace(/^\/src\//, "").split("/");
  return rest.length > 1 ? rest[0] : "";
}

/** What is wrong with the imports among `modules` (path to source text): the cycles, each as its
 * modules in order, and the imports against the table. */
function importFaults(modules: Readonly<Record<string, string>>, files: ReadonlySet<string>): string[] {
  const graph = new Map<string, string[]>();
  const faults: string[] = [];
  for (const [path, source] of Object.entries(modules)) {
    const targets: string[] = [];
    for (const specifier of specifiers(source)) {
      const base = joined(path, specifier);
      const target = EXTENSIONS.map((extension) => base + extension).find((candidate) => files.has(candidate));
      if (!target) continue;
      const from = folderOf(path);
      const to = folderOf(target);
      if (!(from in MAY_IMPORT)) faults.push(`${path}: the folder "${from}" has no line in the table`);
      else if (from !== to && !MAY_IMPORT[from].includes(to)) faults.push(`${path} imports ${target}: ${from || "the top"} may not import from ${to || "the top"}`);
      if (target in modules) targets.push(target);
    }
    graph.set(path, targets);
  }
  // Cycles: the strongly connected components with more than one module, or a module importing
  // itself (Tarjan's algorithm, iterative so that a long chain of imports cannot overflow).
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  let next = 0;
  for (const root of graph.keys()) {
    if (index.has(root)) continue;
    const work: { node: string; edge: number }[] = [{ node: root, edge: 0 }];
    index.set(root, next);
    low.set(root, next++);
    stack.push(root);
    onStack.add(root);
    while (work.length > 0) {
      const frame = work[work.length - 1];
      const edges = graph.get(frame.node) ?? [];
      if (frame.edge < edges.length) {
        const target = edges[frame.edge++];
        if (!index.has(target)) {
          index.set(target, next);
          low.set(target, next++);
          stack.push(target);
          onStack.add(target);
          work.push({ node: target, edge: 0 });
        } else if (onStack.has(target)) {
          low.set(frame.node, Math.min(low.get(frame.node)!, index.get(target)!));
        }
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const parent = work[work.length - 1].node;
        low.set(parent, Math.min(low.get(parent)!, low.get(frame.node)!));
      }
      if (low.get(frame.node) !== index.get(frame.node)) continue;
      const component: string[] = [];
      let member: string;
      do {
        member = stack.pop()!;
        onStack.delete(member);
        component.push(member);
      } while (member !== frame.node);
      if (component.length > 1 || edges.includes(frame.node)) faults.push(`import cycle: ${component.sort().join(" <-> ")}`);
    }
  }
  return faults;
}

describe("the imports between the front end's modules", () => {
  it.each([
    ["a downward import", { "/src/workspace/a.ts": 'import { b } from "../shared/b";', "/src/shared/b.ts": "" }, []],
    [
      "two modules importing each other, one only for a type",
      { "/src/shared/a.ts": 'import { b } from "./b";', "/src/shared/b.ts": 'import type { A } from "./a";' },
      ["import cycle: /src/shared/a.ts <-> /src/shared/b.ts"],
    ],
    [
      "a cycle through an on-demand import and a re-export",
      {
        "/src/shared/a.ts": 'export const load = () => import("./b");',
        "/src/shared/b.ts": 'export { c } from "./c";',
        "/src/shared/c.ts": 'import {\n  a,\n} from "./a";',
      },
      ["import cycle: /src/shared/a.ts <-> /src/shared/b.ts <-> /src/shared/c.ts"],
    ],
    ["a module importing itself", { "/src/shared/a.ts": 'import "./a";' }, ["import cycle: /src/shared/a.ts"]],
    [
      "an upward import, a style sheet's included",
      {
        "/src/shared/a.ts": 'import { b } from "../workspace/b";',
        "/src/settings/c.tsx": 'import "../workspace/d.css";',
        "/src/workspace/b.ts": "",
      },
      [
        "/src/shared/a.ts imports /src/workspace/b.ts: shared may not import from workspace",
        "/src/settings/c.tsx imports /src/workspace/d.css: settings may not import from workspace",
      ],
    ],
    ["a folder the table does not know", { "/src/extra/a.ts": 'import { b } from "../shared/b";', "/src/shared/b.ts": "" }, ['/src/extra/a.ts: the folder "extra" has no line in the table']],
    ["comments and packages", { "/src/shared/a.ts": '// import { b } from "../workspace/b";\nimport { useState } from "react";', "/src/workspace/b.ts": "" }, []],
  ])("finds what is wrong with %s", (_name, modules, faults) => {
    const files = new Set([...Object.keys(modules), "/src/workspace/d.css"]);
    expect(importFaults(modules, files)).toEqual(faults);
  });

  it("has no cycle and no import against the table in ui/src", () => {
    const sources = import.meta.glob(["/src/**/*.{ts,tsx}"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;
    const styleSheets = Object.keys(import.meta.glob("/src/**/*.css"));
    const modules = Object.fromEntries(Object.entries(sources).filter(([path]) => !/\.test\.tsx?$/.test(path) && !path.startsWith("/src/testing/")));
    expect(Object.keys(modules).length).toBeGreaterThan(100);
    expect(importFaults(modules, new Set([...Object.keys(sources), ...styleSheets]))).toEqual([]);
  });
});
