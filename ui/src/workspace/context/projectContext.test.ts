import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ModeToastController } from "../../controls/modeToast";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { summary } from "./testSummary";
import { AUTOSAVE_DELAY_MS, ContextEditor, prepareProjectContext, requestContextPreparation, resetContextRegistries, waitForProjectSaves } from "./projectContext";

const settle = () => vi.advanceTimersByTimeAsync(0);

function file(name: string, text = "text") {
  const bytes = new TextEncoder().encode(text);
  return { name, size: bytes.byteLength, read: async () => bytes.buffer as ArrayBuffer };
}

let ipc: FakeIpc;
let toasts: ModeToastController;
let editor: ContextEditor;

function shownToast(): string | null {
  const toast = toasts.getSnapshot();
  return toast?.content.type === "message" ? toast.content.message : null;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  resetContextRegistries();
  ipc = installFakeIpc();
  ipc.reply("autopilot_prepare", () => null as never);
  toasts = new ModeToastController();
  editor = new ContextEditor(toasts);
});

afterEach(() => editor.dispose());

describe("saving the instructions", () => {
  it("saves text typed just before a session switch to the old session, and the next load of it waits for the save", async () => {
    let release!: () => void;
    ipc.reply("project_context_status", (call) => summary({ customInstructions: `stored ${call.args.projectId}` }));
    ipc.reply("project_context_set_instructions", async (call) => {
      await new Promise<void>((resolve) => (release = resolve));
      return summary({ customInstructions: call.args.customInstructions as string });
    });
    editor.setProject("a");
    await settle();
    editor.setInstructions("typed in a");
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 100);
    editor.setProject("b");
    await settle();
    expect(editor.getSnapshot().instructions).toBe("stored b");

    const other = new ContextEditor(toasts);
    other.setProject("a");
    await settle();
    expect(ipc.calls.filter((call) => call.command === "project_context_status").map((call) => call.args.projectId)).toEqual(["a", "b"]);
    release();
    await settle();
    expect(ipc.calls.find((call) => call.command === "project_context_set_instructions")?.args).toEqual({ customInstructions: "typed in a", projectId: "a" });
    expect(other.getSnapshot().summary).not.toBeNull();
    other.dispose();
  });

  it("gives up a mode change asked of a session that is no longer shown once earlier saves are done", async () => {
    let release!: () => void;
    ipc.reply("project_context_status", (call) => summary({ customInstructions: `stored ${call.args.projectId}` }));
    ipc.reply("project_context_set_instructions", async (call) => {
      await new Promise<void>((resolve) => (release = resolve));
      return summary({ customInstructions: call.args.customInstructions as string });
    });
    ipc.reply("project_context_set_mode", (call) => summary({ mode: call.args.mode as string }));
    editor.setProject("a");
    await settle();
    editor.setInstructions("typed in a");
    const mode = editor.setMode("codingInterview");
    await settle();
    editor.setProject("b");
    await settle();
    release();
    await mode;
    expect(ipc.calls.filter((call) => call.command === "project_context_set_mode")).toEqual([]);
  });

  it("tells of a save that failed after the switch with a toast", async () => {
    ipc.reply("project_context_status", () => summary());
    ipc.reply("project_context_set_instructions", () => {
      throw "Could not write the context file";
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    editor.setProject("a");
    await settle();
    editor.setInstructions("lost?");
    editor.setProject("b");
    await settle();
    expect(shownToast()).toBe("Could not save session context changes: Could not write the context file");
    expect(console.warn).toHaveBeenCalledWith("Could not save the context of a session that is no longer open", "Could not write the context file");
  });

  it.each([
    ["an unlinked context", summary(), ["project_context_set_instructions"], { projectId: "p" }],
    ["the built-in preset", summary({ presetId: "preset-default" }), ["project_context_set_instructions"], { projectId: "p" }],
    ["a linked custom preset", summary({ presetId: "s1" }), ["context_preset_set_instructions"], { presetId: "s1" }],
    [
      "a modified custom preset",
      summary({ presetId: "s1", presetModified: true }),
      ["context_preset_save_current", "project_context_set_instructions", "context_preset_save_current"],
      { projectId: "p" },
    ],
  ])("routes edits of %s", async (_, loaded, commands, target) => {
    ipc.reply("project_context_status", () => loaded);
    ipc.reply("context_preset_save_current", () => loaded);
    ipc.reply("project_context_set_instructions", () => ({ ...loaded, customInstructions: "new" }));
    ipc.reply("context_preset_set_instructions", () => ({ ...loaded, customInstructions: "new" }));
    editor.setProject("p");
    await settle();
    editor.setInstructions("new");
    await editor.flushChanges();
    const sent = ipc.calls.filter((call) => call.command.startsWith("context_preset_") || call.command.startsWith("project_context_set"));
    expect(sent.map((call) => call.command)).toEqual(commands);
    const save = sent.find((call) => call.command.endsWith("_set_instructions"));
    expect(save?.args).toEqual({ customInstructions: "new", ...target });
    if (commands[0] === "context_preset_save_current") expect(sent[0].args).toEqual({ sourceContextId: "p" });
  });

  it("keeps a failed text and sends it again at the next flush", async () => {
    ipc.reply("project_context_status", () => summary());
    let fail = true;
    ipc.reply("project_context_set_instructions", (call) => {
      if (fail) throw "disk full";
      return summary({ customInstructions: call.args.customInstructions as string });
    });
    editor.setProject("p");
    await settle();
    editor.setInstructions("keep me");
    await expect(editor.flushChanges()).rejects.toBe("disk full");
    expect(editor.getSnapshot()).toMatchObject({ instructions: "keep me", error: "disk full" });
    fail = false;
    await editor.flushChanges();
    expect(ipc.commands().filter((name) => name === "project_context_set_instructions")).toHaveLength(2);
  });
});

describe("fields", () => {
  it("sends nothing when the value is already set, and the new value otherwise", async () => {
    ipc.reply("project_context_status", () => summary({ language: "de" }));
    ipc.reply("project_context_set_language", (call) => summary({ language: call.args.language as string }));
    editor.setProject("p");
    await settle();
    await editor.setLanguage("de");
    expect(ipc.commands()).not.toContain("project_context_set_language");
    await editor.setLanguage("fr");
    expect(ipc.calls.at(-2)?.args).toEqual({ language: "fr", projectId: "p" });
    expect(editor.getSnapshot().summary?.language).toBe("fr");
  });
});

describe("documents", () => {
  it("stops a batch at the first failing file and names it", async () => {
    ipc.reply("project_context_status", () => summary());
    ipc.reply("project_context_add_material", (call) => {
      const name = decodeURIComponent(call.headers["x-file-name"]);
      if (name === "second.pdf") throw "DOCUMENT_PDF_NO_TEXT";
      return summary({ materials: [{ id: "m1", fileName: name, sizeBytes: 4 }] });
    });
    editor.setProject("p");
    await settle();
    await editor.addFiles([file("first.txt"), file("second.pdf"), file("third.md")]);
    const uploads = ipc.calls.filter((call) => call.command === "project_context_add_material");
    expect(uploads.map((call) => [call.headers["x-file-name"], call.headers["x-project-id"]])).toEqual([
      ["first.txt", "p"],
      ["second.pdf", "p"],
    ]);
    expect(shownToast()).toBe(
      "Could not add second.pdf: This PDF has no extractable text layer. Export it with selectable text or upload a text document.",
    );
    expect(editor.getSnapshot()).toMatchObject({ uploadingName: null, summary: { materials: [{ fileName: "first.txt" }] } });
  });

  it("says a PDF that could not be checked in time was not checked, not that it has no text", async () => {
    ipc.reply("project_context_status", () => summary());
    ipc.reply("project_context_add_material", () => {
      throw "DOCUMENT_PDF_CHECK_TIMEOUT";
    });
    editor.setProject("p");
    await settle();
    await editor.addFiles([file("report.pdf")]);
    expect(shownToast()).toBe("Could not add report.pdf: This PDF could not be checked in time. Try adding it again.");
  });

  it("uploads to a linked preset with its id", async () => {
    ipc.reply("project_context_status", () => summary({ presetId: "s1" }));
    ipc.reply("context_preset_add_material", () => summary({ presetId: "s1" }));
    editor.setProject("p");
    await settle();
    await editor.addFiles([file("notes.md")]);
    const [upload] = ipc.calls.filter((call) => call.command === "context_preset_add_material");
    expect(upload.headers).toMatchObject({ "x-preset-id": "s1", "x-file-name": "notes.md" });
    expect(upload.headers["x-project-id"]).toBeUndefined();
  });

  it("uploads nothing when the batch is refused", async () => {
    ipc.reply("project_context_status", () => summary());
    editor.setProject("p");
    await settle();
    await editor.addFiles([file("photo.png")]);
    expect(ipc.commands()).not.toContain("project_context_add_material");
    expect(shownToast()).toBe("Unsupported format: photo.png");
  });
});

describe("AI context preparation", () => {
  it("runs one loop per project that catches up with every request made meanwhile", async () => {
    const releases: (() => void)[] = [];
    ipc.reply("autopilot_prepare", () => new Promise<never>((resolve) => releases.push(() => resolve(null as never))));
    const first = prepareProjectContext("p");
    requestContextPreparation("p");
    requestContextPreparation("p");
    await settle();
    expect(releases).toHaveLength(1);
    releases[0]();
    await settle();
    expect(releases).toHaveLength(2);
    releases[1]();
    await first;
    expect(ipc.commands().filter((name) => name === "autopilot_prepare")).toHaveLength(2);
  });
});

describe("time limits", () => {
  it("fails an operation after 60 s and the wait for saves after 15 s", async () => {
    ipc.reply("project_context_status", () => summary());
    ipc.reply("project_context_set_mode", () => new Promise<never>(() => {}));
    ipc.reply("project_context_set_instructions", () => new Promise<never>(() => {}));
    editor.setProject("p");
    await settle();
    const mode = editor.setMode("call");
    const failed = expect(mode).rejects.toThrow("A session context operation timed out after 60s");
    await vi.advanceTimersByTimeAsync(60_000);
    await failed;

    editor.setInstructions("slow");
    const wait = waitForProjectSaves("p");
    const timedOut = expect(wait).rejects.toThrow("Saving the session context timed out after 15s");
    await vi.advanceTimersByTimeAsync(15_000);
    await timedOut;
  });
});
