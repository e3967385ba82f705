// How the workspace moves, with the whole window mounted and its real style sheets in the page: the
// animations of every moving element as the engine computes them, with and without a request for
// reduced motion, and the note view that follows answers without animating when motion is reduced.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { modeToast } from "../controls/modeToast";
import { ADA, installWorkspaceProgram, listenAllowed, proAccount, stored, voiceStatus } from "../testing/workspaceProgram";
import { App } from "./App";

// The style sheets of the workspace window, as the build serves them.
const SHEETS = import.meta.glob<string>(["../entry/index.css", "../controls/*.css", "./**/*.css"], { query: "?raw", import: "default", eager: true });
const REDUCED = "@media (prefers-reduced-motion: reduce)";

/** The page's style sheets; with `reduced`, the rules for reduced motion apply as they would on a
 * page that asks for it (the test engine evaluates no media features). */
function loadStyleSheets(reduced: boolean): () => void {
  const element = document.createElement("style");
  element.textContent = Object.values(SHEETS)
    .map((text) => (reduced ? text.replaceAll(REDUCED, "@media screen") : text))
    .join("\n");
  document.head.append(element);
  return () => element.remove();
}

/** The page asks for reduced motion, or not. */
function preferReducedMotion(reduced: boolean): void {
  window.matchMedia = ((query: string) => ({
    matches: reduced && query.includes("prefers-reduced-motion: reduce"),
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as never;
}

/** The animation of `element`'s `::after` layer: the last rule for it that applies (the test
 * engine computes no pseudo-elements). */
function afterLayerAnimation(element: Element): string {
  let found = "";
  const visit = (rules: CSSRuleList) => {
    for (const rule of rules) {
      if (rule instanceof CSSMediaRule) {
        if (Array.from({ length: rule.media.length }, (_, i) => rule.media.item(i)).includes("screen")) visit(rule.cssRules);
      } else if (rule instanceof CSSStyleRule) {
        const applies = rule.selectorText.split(",").some((selector) => selector.trim().endsWith("::after") && element.matches(selector.trim().slice(0, -"::after".length)));
        if (applies && rule.style.animation) found = rule.style.animation;
      }
    }
  };
  for (const sheet of document.styleSheets) visit(sheet.cssRules);
  return found;
}

const animationOf = (selector: string) => {
  const element = document.querySelector(selector);
  return element ? getComputedStyle(element).animation : `no ${selector}`;
};

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});

afterEach(async () => {
  act(() => ["session", "listen", "stealth", "unstealth"].forEach((kind) => modeToast.hide(kind as "session")));
  cleanup();
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  delete (window as { matchMedia?: unknown }).matchMedia;
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

const answered = stored("c", "Answered", "**What does it print?**\n\n```python\nprint(1)\n```", {
  readOnly: true,
  ownerUserId: ADA,
  captureSessionStarts: [0],
  captureSessionKinds: ["screen"],
  captureSessionTimestamps: ["2026-01-01T00:00:00Z"],
  captureSessionQuestions: [["What does it print?"]],
});

describe("the motion of the workspace", () => {
  const expected = {
    normal: {
      "loading spinner": "workspace-spin 0.8s linear infinite",
      "launcher actions": "workspace-launcher-enter 0.18s ease-out both",
      "context hint drawing attention": "context-hint-blink 0.7s ease-in-out 0.4s 2",
      "stealth glow fading in": "stealth-glow-in 0.22s ease-out both",
      "stealth glow fading out": "stealth-glow-out 0.2s ease-in both",
      "document upload spinner": "project-context-spin 0.7s linear infinite",
      "code block skeleton": "code-skeleton-pulse 1.6s ease-in-out infinite",
      "blocks of an answer being regenerated": "workspace-note-regenerating 1.8s ease-in-out infinite",
      "regenerate icon": "workspace-note-spin 1s linear infinite",
      "Listen status label": "workspace-status-shimmer 2.4s linear infinite",
      "blocks of a streamed answer": "workspace-note-stream-in 0.28s ease-out both",
    },
    reduced: {
      "loading spinner": "none",
      "launcher actions": "none",
      "context hint drawing attention": "context-hint-blink 0.7s ease-in-out 0.4s 2",
      "stealth glow fading in": "stealth-glow-in 1ms ease-out both",
      "stealth glow fading out": "stealth-glow-out 1ms ease-in both",
      "document upload spinner": "none",
      "code block skeleton": "none",
      "blocks of an answer being regenerated": "workspace-note-regenerating 3s ease-in-out infinite",
      "regenerate icon": "none",
      "Listen status label": "none",
      "blocks of a streamed answer": "none",
    },
  };

  it.each(["normal", "reduced"] as const)("follows the motion table with %s motion", async (mode) => {
    const unload = loadStyleSheets(mode === "reduced");
    preferReducedMotion(mode === "reduced");
    const seen: Record<string, string> = {};
    const user = userEvent.setup();
    const account = deferred<ReturnType<typeof proAccount>>();
    const regeneration = deferred<string>();
    const program = installWorkspaceProgram({ sessions: [answered], settings: listenAllowed, onboarding: { step: 2, completed: false, deferred: false } });
    program.ipc.reply("account_me", () => account.promise);
    program.ipc.reply("onboarding_complete", () => ({ step: 2, completed: true, deferred: false }));
    program.ipc.reply("project_context_add_material", () => new Promise(() => {}));
    program.ipc.reply("autopilot_regeneration_input", () => regeneration.promise);
    render(<App />);

    seen["loading spinner"] = animationOf(".account-loading-spinner");
    account.resolve(proAccount());
    await user.click(await screen.findByRole("button", { name: "Open Kestro" }));
    await screen.findByRole("heading", { name: "Start a new session" });
    seen["launcher actions"] = animationOf(".workspace-launcher-action");
    seen["context hint drawing attention"] = animationOf(".context-hint-attention");

    await user.click(screen.getByRole("button", { name: "Activate Stealth" }));
    const glow = () => document.querySelector(".stealth-glow")!;
    seen["stealth glow fading in"] = afterLayerAnimation(glow());
    fireEvent.animationEnd(glow());
    await user.click(screen.getByRole("button", { name: "Deactivate Stealth" }));
    await user.click(await screen.findByRole("button", { name: "Turn Off" }));
    await waitFor(() => expect(glow().getAttribute("data-phase")).toBe("exit"));
    seen["stealth glow fading out"] = afterLayerAnimation(glow());

    // The upload shows its spinner from the moment the file is chosen.
    fireEvent.change(screen.getByTestId("project-context-file-input"), { target: { files: [new File(["notes"], "notes.txt", { type: "text/plain" })] } });
    seen["document upload spinner"] = animationOf(".project-context-uploading .spinner");

    await user.click(screen.getByRole("button", { name: "Answered" }));
    await waitFor(() => expect(document.querySelector(".code-block-skeleton-bar")).not.toBeNull());
    seen["code block skeleton"] = animationOf(".code-block-skeleton-bar");
    await user.click(screen.getByRole("button", { name: "Regenerate answer" }));
    await waitFor(() => expect(program.calls("autopilot_regeneration_input")).toHaveLength(1));
    seen["blocks of an answer being regenerated"] = animationOf(".is-regenerating-answer .markdown-answer > *");
    seen["regenerate icon"] = animationOf(".workspace-note-regenerate.is-spinning svg");
    await act(async () => regeneration.reject("ACTION_CANCELLED"));

    const listen = screen.getByRole("button", { name: "Start Voice Assistant" });
    await waitFor(() => expect((listen as HTMLButtonElement).disabled).toBe(false));
    await user.click(listen);
    await waitFor(() => expect(program.calls("voice_start")).toHaveLength(1));
    act(() => program.ipc.send("voice-status-changed", voiceStatus({ active: true, phase: "answering", sessionId: "s1", transcript: "What is a closure?" })));
    act(() => program.ipc.send("voice-answer-progress", { sessionId: "s1", noteTitle: "Closures", text: "A function with its scope." }));
    await screen.findByText("A function with its scope.");
    seen["Listen status label"] = animationOf(".workspace-note-listening-status");
    seen["blocks of a streamed answer"] = animationOf(".is-streaming .markdown-answer > *");

    expect(seen).toEqual(expected[mode]);
    unload();
  });
});

describe("the note view with reduced motion", () => {
  it("scrolls to the bottom at once instead of smoothly", async () => {
    preferReducedMotion(true);
    const scrolls: ScrollToOptions[] = [];
    const geometry = (name: "scrollHeight" | "clientHeight", value: number) =>
      vi.spyOn(HTMLElement.prototype, name, "get").mockImplementation(function (this: HTMLElement) {
        return this.classList.contains("workspace-note-scroll") ? value : 0;
      });
    geometry("scrollHeight", 1000);
    geometry("clientHeight", 200);
    HTMLElement.prototype.scrollTo = function (options?: ScrollToOptions | number) {
      if (typeof options === "object") scrolls.push(options);
    } as never;
    installWorkspaceProgram({ sessions: [stored("a", "Notes", "A long note")] });
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Notes" }));
    await userEvent.click(await screen.findByRole("button", { name: "Scroll to bottom" }));
    expect(scrolls).toEqual([{ top: 1000, behavior: "auto" }]);
  });
});
