// Files dropped onto the context panel by another program: the program tells the page their ids,
// names and sizes and where they landed.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { modeToast } from "../../controls/modeToast";
import type { ProjectContextSummary } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { ContextPanel } from "./ContextPanel";
import { resetContextRegistries, waitForAllProjectSaves } from "./projectContext";
import { summary } from "./testSummary";

let ipc: FakeIpc;

// The drop zone lies at (100, 200) to (300, 280) in the page.
async function setUp(loaded: ProjectContextSummary = summary()) {
  ipc = installFakeIpc("main");
  ipc.reply("project_context_status", () => loaded);
  ipc.reply("context_presets_list", () => []);
  ipc.reply("autopilot_prepare", () => null as never);
  ipc.reply("context_file_read", () => "bytes" as never);
  ipc.reply("project_context_add_material", (call) => ({
    ...loaded,
    materials: [...loaded.materials, { id: `m-${call.headers["x-file-name"]}`, fileName: decodeURIComponent(call.headers["x-file-name"]), sizeBytes: 3 }],
  }));
  render(<ContextPanel contextId="p1" isOpen onToggle={() => {}} onWidthChange={() => {}} layout="docked" supportedLanguages={null} />);
  await screen.findByText(`${loaded.materials.length} / ${loaded.maxMaterials}`);
  const zone = document.querySelector(".project-context-dropzone") as HTMLElement;
  zone.getBoundingClientRect = () => ({ left: 100, top: 200, right: 300, bottom: 280, x: 100, y: 200, width: 200, height: 80, toJSON: () => ({}) });
}

const drop = (files: { id: string; name: string; size: number }[], x = 150, y = 240, refused = 0) =>
  act(() => ipc.send("context-files-dropped", { files, refused, x, y }, "main"));
const uploads = () => ipc.calls.filter((call) => call.command === "project_context_add_material").map((call) => decodeURIComponent(call.headers["x-file-name"]));
const reads = () => ipc.calls.filter((call) => call.command === "context_file_read").map((call) => call.args.id);
// A toast on its way out (the one an earlier case left, hidden before each case) is not shown.
const toastText = () => {
  const toast = modeToast.getSnapshot();
  return toast && !toast.exiting && toast.content.type === "message" ? toast.content.message : null;
};

afterEach(async () => {
  cleanup();
  await waitForAllProjectSaves();
});

beforeEach(() => {
  resetContextRegistries();
  act(() => modeToast.hide("session"));
});

describe("files dropped by another program", () => {
  it("on the drop zone are read by their ids and uploaded as documents", async () => {
    await setUp();
    drop([
      { id: "d1", name: "notes on the role.md", size: 3 },
      { id: "d2", name: "Lebenslauf März.txt", size: 3 },
    ]);
    await waitFor(() => expect(uploads()).toEqual(["notes on the role.md", "Lebenslauf März.txt"]));
    expect(reads()).toEqual(["d1", "d2"]);
    expect(await screen.findByText("Lebenslauf März.txt")).toBeTruthy();
    expect(toastText()).toBeNull();
  });

  it("pass the panel's checks first: a refused type uploads nothing and says why", async () => {
    await setUp();
    drop([
      { id: "d1", name: "notes.md", size: 3 },
      { id: "d2", name: "photo.png", size: 3 },
    ]);
    await waitFor(() => expect(toastText()).toBe("Unsupported format: photo.png"));
    expect([uploads(), reads()]).toEqual([[], []]);
  });

  it("outside the drop zone are not the panel's", async () => {
    await setUp();
    drop([{ id: "d1", name: "notes.md", size: 3 }], 99, 240);
    drop([], 150, 281, 1);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect([uploads(), reads(), toastText()]).toEqual([[], [], null]);
    // The panel was listening all along.
    drop([{ id: "d2", name: "inside.md", size: 3 }]);
    await waitFor(() => expect(uploads()).toEqual(["inside.md"]));
  });

  it("that bring no file say so", async () => {
    await setUp();
    drop([], 150, 240, 2);
    await waitFor(() => expect(toastText()).toBe("Nothing to add: drop files, not folders or links"));
    expect(uploads()).toEqual([]);
  });
});
