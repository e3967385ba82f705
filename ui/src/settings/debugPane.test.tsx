import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../shared/analytics", () => ({ trackEvent: () => {}, identifyUser: () => {} }));
vi.mock("../shared/presentWindow", () => ({ usePresentWindow: () => {} }));

import type { AiProvider, ByokProviderSummary, ByokSettingsSummary } from "../shared/commands";
import { installFakeIpc, snapshot } from "../testing/fakeIpc";
import { SettingsApp } from "./SettingsApp";

const PROVIDERS: AiProvider[] = ["groq", "openai", "openrouter", "gemini", "alibaba"];

function summary(active: AiProvider = "groq", change: Partial<ByokProviderSummary> = {}): ByokSettingsSummary {
  return {
    activeProvider: active,
    providers: PROVIDERS.map((id) => ({
      apiBaseUrl: null,
      apiKeyConfigured: false,
      apiKeyLength: 0,
      cachedModels: [],
      id,
      ready: false,
      reasoningEffort: id === "groq" ? "none" : null,
      selectedModel: id === "groq" ? "qwen/qwen3.6-27b" : "",
      supportedReasoningEfforts: id === "groq" ? ["none", "default"] : [],
      ...(id === active ? change : {}),
    })),
  };
}

function profile(id: string, reasoning: boolean | null) {
  return { id, provider: "groq", model: "m1", endpoint: "chat", routing: null, reasoning, max_input_bytes: 1, max_output_tokens: 2, timeout_seconds: 3 };
}

function routing(chosen: string, revision: number, editable = true) {
  return {
    editable,
    revision,
    catalog: [profile("fast", false), profile("deep", true)],
    groups: [{ id: "images", kinds: ["screen"], routes: [{ attempt: 1, profile_id: chosen, provider: "groq" }] }],
    workflow_last: { route: "images", status: "ok", calls: [{ stage: "answer", provider: "groq", model: "m1", status: "ok", duration_ms: 900, cost_usd: null, cost_upper_bound_usd: 0.01 }] },
  };
}

function debugIpc(status: unknown) {
  const ipc = installFakeIpc("settings");
  ipc.reply("load_settings_state", () => snapshot({ theme: "system" }, 1));
  ipc.reply("app_status", () => ({ platform: "linux", captureShowsBlankWindow: false }) as never);
  ipc.reply("debug_backend_status", () => status as never);
  ipc.reply("account_cached", () => null);
  ipc.reply("account_login_status", () => null);
  ipc.reply("account_me", () => Promise.reject("AUTH_REQUIRED"));
  ipc.handle("plugin:app|version", () => "0.3.26");
  ipc.handle("plugin:window|set_title", () => null);
  ipc.handle("plugin:event|emit", () => null);
  ipc.reply("ai_routing_settings", () => routing("fast", 3));
  ipc.reply("byok_settings", () => summary());
  return ipc;
}

const production = { selected: "production", local_available: false, local_active: false };

async function openDebugPane(user: ReturnType<typeof userEvent.setup>) {
  const tabs = within(screen.getByRole("tablist", { name: "Settings sections" })).getAllByRole("tab");
  expect(tabs.map((tab) => tab.getAttribute("aria-label"))).toEqual(["Account", "App", "Shortcuts", "About", "Debug"]);
  await user.click(screen.getByRole("tab", { name: "Debug" }));
  await screen.findByRole("heading", { name: "AI Routing" });
}

afterEach(async () => {
  cleanup();
  await new Promise((resolve) => setTimeout(resolve, 0));
});

describe("the Settings window's debug pane", () => {
  it("is shown only for a status record, and reads nothing of the routes or keys without one", async () => {
    const ipc = debugIpc(null);
    render(<SettingsApp />);
    await waitFor(() => expect(screen.queryByRole("status", { name: "Loading settings" })).toBeNull());
    await waitFor(() => expect(ipc.commands()).toContain("debug_backend_status"));
    expect(screen.queryByRole("tab", { name: "Debug" })).toBeNull();
    expect(ipc.commands()).not.toContain("ai_routing_settings");
    expect(ipc.commands()).not.toContain("byok_settings");
  });

  it("sets a group's profile and its reasoning twin with the revision on screen, and shows a failure as it came", async () => {
    const ipc = debugIpc(production);
    const user = userEvent.setup();
    render(<SettingsApp />);
    await screen.findByRole("tab", { name: "Debug" });
    await openDebugPane(user);
    await screen.findByText("Now: m1 · chat");
    expect(screen.getByText("answer · groq m1 · ok · 900 ms · ≤ $0.0100")).toBeTruthy();
    const apply = screen.getByRole("button", { name: "Apply" });
    expect((apply as HTMLButtonElement).disabled).toBe(true);

    await user.click(screen.getByRole("switch", { name: "Reasoning for Images" }));
    ipc.reply("ai_routing_save", () => Promise.reject("REVISION_CONFLICT"));
    await user.click(apply);
    expect((await screen.findByRole("alert")).textContent).toBe("REVISION_CONFLICT");
    expect(ipc.calls.find((call) => call.command === "ai_routing_save")?.args).toEqual({ group: "images", profileId: "deep", revision: 3 });

    ipc.reply("ai_routing_save", () => routing("deep", 4, false));
    await user.click(screen.getByRole("button", { name: "Apply" }));
    await screen.findByText("This account cannot change its routes");
    expect(screen.getByText("Now: m1 · chat · reasoning")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect((screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("switch", { name: "Reasoning for Images" }) as HTMLElement).getAttribute("aria-checked")).toBe("true");
  });

  it("stores a key for the active provider, follows the settings events and shows a vendor's failure", async () => {
    const ipc = debugIpc(production);
    const user = userEvent.setup();
    render(<SettingsApp />);
    await screen.findByRole("tab", { name: "Debug" });
    await openDebugPane(user);
    await screen.findByText("No key stored");
    expect(screen.getByText("Not ready: add a key and choose a model")).toBeTruthy();

    ipc.reply("byok_save_api_key", () => summary("groq", { apiKeyConfigured: true, apiKeyLength: 5, ready: true }));
    const field = screen.getByLabelText("Groq API key");
    await user.type(field, "gsk_1{Enter}");
    await screen.findByText("A key of 5 characters is stored");
    expect(screen.getByText("Ready: capture answers use this provider")).toBeTruthy();
    expect((field as HTMLInputElement).value).toBe("");
    expect(ipc.calls.find((call) => call.command === "byok_save_api_key")?.args).toEqual({ provider: "groq", apiKey: "gsk_1" });

    ipc.reply("byok_list_models", () => Promise.reject("Could not reach the Groq models API: timed out"));
    await user.click(screen.getByRole("button", { name: "Load Models" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not reach the Groq models API: timed out");

    act(() => ipc.send("byok-settings-changed", summary("alibaba")));
    await screen.findByLabelText("Alibaba Cloud API Host");
    expect(screen.queryByText("Reasoning effort")).toBeNull();
  });
});
