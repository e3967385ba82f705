import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { modeToast } from "../../controls/modeToast";
import type { ContextPresetSummary, ProjectContextSummary } from "../../shared/commands";
import { installFakeIpc, type FakeIpc } from "../../testing/fakeIpc";
import { ContextPanel } from "./ContextPanel";
import { resetContextRegistries, waitForAllProjectSaves } from "./projectContext";
import { summary } from "./testSummary";

const PRESETS: ContextPresetSummary[] = [
  { id: "preset-default", name: "Default", isBuiltIn: true },
  { id: "s1", name: "Backend role", isBuiltIn: false },
  { id: "s2", name: "Sales calls", isBuiltIn: false },
];

let ipc: FakeIpc;

function setUp(loaded: ProjectContextSummary = summary(), supportedLanguages: string[] | null = null) {
  ipc = installFakeIpc();
  ipc.reply("project_context_status", () => loaded);
  ipc.reply("context_presets_list", () => PRESETS);
  ipc.reply("autopilot_prepare", () => null as never);
  ipc.reply("project_context_set_job", (call) => ({ ...loaded, job: call.args.job as ProjectContextSummary["job"] }));
  ipc.reply("project_context_set_language", (call) => ({ ...loaded, language: call.args.language as string }));
  render(<ContextPanel contextId="p1" isOpen onToggle={() => {}} onWidthChange={() => {}} layout="docked" supportedLanguages={supportedLanguages} />);
  return screen.findByText(`${loaded.materials.length} / ${loaded.maxMaterials}`);
}

function toastText(): string | null {
  const toast = modeToast.getSnapshot();
  return toast?.content.type === "message" ? toast.content.message : null;
}

// Edits left at unmount are saved before the fake program goes.
afterEach(async () => {
  cleanup();
  await waitForAllProjectSaves();
});

beforeEach(() => {
  resetContextRegistries();
  act(() => modeToast.hide("session"));
});

describe("job import", () => {
  const link = "https://jobs.example.com/42";
  const paste = (field: HTMLElement, text: string) => fireEvent.paste(field, { clipboardData: { getData: () => text } });

  it("takes the imported posting at once into an empty field, with the labels in the interface language", async () => {
    await setUp();
    ipc.reply("job_import", () => ({ resolvedUrl: "https://jobs.example.com/42?ref=x", description: "Senior engineer" }));
    paste(await screen.findByLabelText("Job Description"), link);
    await waitFor(() => expect(screen.getByLabelText("Job Description")).toHaveProperty("value", "Senior engineer"));
    const call = ipc.calls.find((entry) => entry.command === "job_import");
    expect(call?.args.link).toBe(link);
    expect(call?.args.labels).toMatchObject({ role: "Role", jobLocationType: "Work location", applicantLocationRequirements: "Applicant location" });
  });

  it("keeps a description already there and offers the imported one", async () => {
    await setUp(summary({ job: { link: "", description: "My notes" } }));
    ipc.reply("job_import", () => ({ resolvedUrl: link, description: "Imported text" }));
    paste(await screen.findByDisplayValue("My notes"), link);
    expect(await screen.findByText("A description was found; your current text has been kept")).toBeTruthy();
    expect(screen.getByLabelText("Job Description")).toHaveProperty("value", "My notes");
    await userEvent.click(screen.getByRole("button", { name: "Use imported text" }));
    expect(screen.getByLabelText("Job Description")).toHaveProperty("value", "Imported text");
    await userEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(screen.getByLabelText("Job Description")).toHaveProperty("value", "My notes");
  });

  it.each([
    ["JOB_INVALID_URL", "Enter a public HTTP or HTTPS job link", false],
    ["JOB_TOO_LARGE", "This page or description is too large; paste the relevant text manually", false],
    ["JOB_MULTIPLE_LISTINGS", "This page contains multiple jobs; use a link to one vacancy", false],
    ["JOB_UNSUPPORTED_PAGE", "This page can’t be imported automatically; copy the job description and paste it here", false],
    ["JOB_FETCH_FAILED", "Could not import this page; try again or paste the description manually", true],
  ])("shows %s as its text", async (code, text, retry) => {
    await setUp();
    ipc.reply("job_import", () => {
      throw code;
    });
    paste(await screen.findByLabelText("Job Description"), link);
    expect((await screen.findByRole("alert")).textContent).toContain(text);
    expect(screen.queryByRole("button", { name: "Retry" }) !== null).toBe(retry);
  });

  it("imports a link entered with Enter and refuses a malformed one", async () => {
    await setUp();
    ipc.reply("job_import", () => ({ resolvedUrl: link, description: "From Enter" }));
    const field = await screen.findByLabelText("Job Description");
    fireEvent.change(field, { target: { value: "https://exa mple" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(ipc.commands()).not.toContain("job_import");
    fireEvent.change(field, { target: { value: "ftp://example.com/job" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect((await screen.findByRole("alert")).textContent).toBe("Enter a public HTTP or HTTPS job link");
    fireEvent.change(field, { target: { value: link } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(field).toHaveProperty("value", "From Enter"));
  });
});

describe("documents", () => {
  it("refuses more documents than there is room for and uploads nothing", async () => {
    const materials = Array.from({ length: 4 }, (_, i) => ({ id: `m${i}`, fileName: `f${i}.txt`, sizeBytes: 2048 }));
    await setUp(summary({ materials }));
    await screen.findByText("4 / 5");
    const files = [new File(["a"], "a.txt"), new File(["b"], "b.txt")];
    await userEvent.upload(screen.getByTestId("project-context-file-input"), files);
    await waitFor(() => expect(toastText()).toBe("Up to 5 files allowed; you can add 1 more"));
    expect(ipc.commands()).not.toContain("project_context_add_material");
    expect(screen.getByText("f0.txt").closest("li")?.textContent).toContain("2 kB");
  });

  it("marks a document whose file is missing", async () => {
    await setUp(summary({ materials: [{ id: "m1", fileName: "cv.pdf", sizeBytes: 10 }], missingMaterials: [{ id: "m1" }] }));
    const row = (await screen.findByText("cv.pdf")).closest("li");
    expect(row?.className).toBe("project-context-file is-missing");
    expect(within(row as HTMLElement).getByText("File missing")).toBeTruthy();
    expect(screen.getByText("A document's file is missing, so answers don't use it. Remove it and attach it again.").getAttribute("role")).toBe("status");
  });
});

describe("presets", () => {
  it.each([
    ["the selected preset detaches the context", "s1", ["context_preset_delete", "project_context_detach_preset"]],
    ["another preset leaves the link", "s2", ["context_preset_delete"]],
  ])("deleting %s", async (_, deleted, commands) => {
    await setUp(summary({ presetId: "s1" }));
    ipc.reply("context_preset_delete", () => PRESETS.filter((preset) => preset.id !== deleted));
    ipc.reply("project_context_detach_preset", () => summary());
    const doomed = PRESETS.find((preset) => preset.id === deleted) as ContextPresetSummary;
    await userEvent.click(await screen.findByRole("combobox", { name: "Preset: Backend role" }));
    await userEvent.click(await screen.findByRole("button", { name: `Delete: ${doomed.name}` }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText(`Delete “${doomed.name}”?`)).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(ipc.commands().filter((name) => name === "context_preset_delete" || name === "project_context_detach_preset")).toEqual(commands);
  });

  it("creates an empty preset and applies it", async () => {
    await setUp();
    ipc.reply("context_preset_create_empty", () => [...PRESETS, { id: "s3", name: "Product Interview", isBuiltIn: false }]);
    ipc.reply("context_preset_apply", () => summary({ presetId: "s3" }));
    await userEvent.click(await screen.findByRole("button", { name: "Create empty context preset" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByRole("button", { name: "Create" })).toHaveProperty("disabled", true);
    await userEvent.type(within(dialog).getByPlaceholderText("e.g. Product interview"), "  product interview ");
    await userEvent.click(within(dialog).getByRole("button", { name: "Create" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(ipc.calls.find((call) => call.command === "context_preset_create_empty")?.args).toEqual({ name: "product interview" });
    expect(ipc.calls.find((call) => call.command === "context_preset_apply")?.args).toEqual({ presetId: "s3", targetContextId: "p1" });
  });
});

it("sets a stored language the capture cannot answer in back to auto", async () => {
  await setUp(summary({ language: "ja" }), ["en", "de"]);
  await waitFor(() => expect(ipc.calls.find((call) => call.command === "project_context_set_language")?.args).toEqual({ language: "auto", projectId: "p1" }));
  const picker = await screen.findByRole("combobox", { name: "AI response language" });
  await waitFor(() => expect(picker.textContent).toContain("Auto (English)"));
});
