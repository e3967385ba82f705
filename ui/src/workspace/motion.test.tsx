// How the workspace moves, with the whole window mounted and its real style sheets in the page: the
// animations of every moving element as the engine computes them, with and without a request for
// reduced motion, and the note view that follows answers without animating when motion is reduced.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { modeToast } from "../controls/modeToast";
import { ADA, installWorkspaceProgram, listenAllowed, proAccount, stored, voiceStatus } from "../testing/workspaceProgram";
import { App } from "./App";

// The style sheets of the workspace window, as the build serves them; with reduced motion their
// rules for it apply as they would on a page that asks for it (the test engine evaluates no media
// features).
const SHEETS = import.meta.glob<string>(["../entry/index.css", "../controls/*.css", "./**/*.css"], { query: "?raw", import: "default", eager: true });
const REDUCED = "@media (prefers-reduced-motion: reduce)";
const MODES = ["normal", "reduced"] as const;
type Mode = (typeof MODES)[number];

/** The rules of `text` that declare an animation, in their order (with their media blocks): the
 * only ones that decide an element's computed animation, and few enough to read it quickly. */
function motionRules(text: string): string {
  const style = document.createElement("style");
  style.textContent = text;
  document.head.append(style);
  const kept = (rules: CSSRuleList): string[] =>
    [...rules].flatMap((rule) => {
      if (rule instanceof CSSMediaRule) {
        const inner = kept(rule.cssRules);
        return inner.length ? [`@media ${rule.media.mediaText} {\n${inner.join("\n")}\n}`] : [];
      }
      return rule instanceof CSSStyleRule && rule.style.animation ? [rule.cssText] : [];
    });
  const rules = kept(style.sheet!.cssRules).join("\n");
  style.remove();
  return rules;
}

const SHEET_TEXT: Record<Mode, string> = {
  normal: motionRules(Object.values(SHEETS).join("\n")),
  reduced: motionRules(Object.values(SHEETS).join("\n").replaceAll(REDUCED, "@media screen")),
};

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

/** The animation of the element `selector` finds (or of its `::after` layer), read with the style
 * sheets of each motion preference in turn. */
function readAnimations(seen: Record<Mode, Record<string, string>>, name: string, selector: string, layer: "element" | "::after" = "element"): void {
  const style = document.createElement("style");
  document.head.append(style);
  for (const mode of MODES) {
    style.textContent = SHEET_TEXT[mode];
    const element = document.querySelector(selector);
    seen[mode][name] = !element ? `no ${selector}` : layer === "::after" ? afterLayerAnimation(element) : getComputedStyle(element).animation;
  }
  style.remove();
}

/** The page asks for reduced motion. */
function preferReducedMotion(): void {
  window.matchMedia = ((query: string) => ({
    matches: query.includes("prefers-reduced-motion: reduce"),
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as never;
}

beforeEach(() => {
  localStorage.clear();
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

  it("follows the motion table, with and without reduced motion", async () => {
    const seen: Record<Mode, Record<string, string>> = { normal: {}, reduced: {} };
    const account = deferred<ReturnType<typeof proAccount>>();
    const regeneration = deferred<string>();
    const program = installWorkspaceProgram({ sessions: [answered], settings: listenAllowed, onboarding: { step: 2, completed: false, deferred: false } });
    program.ipc.reply("account_me", () => account.promise);
    program.ipc.reply("onboarding_complete", () => ({ step: 2, completed: true, deferred: false }));
    program.ipc.reply("project_context_add_material", () => new Promise(() => {}));
    program.ipc.reply("autopilot_regeneration_input", () => regeneration.promise);
    render(<App />);

    readAnimations(seen, "loading spinner", ".account-loading-spinner");
    account.resolve(proAccount());
    const open = (await screen.findByRole("button", { name: "Open Kestro" })) as HTMLButtonElement;
    await waitFor(() => expect(open.disabled).toBe(false));
    fireEvent.click(open);
    await screen.findByRole("heading", { name: "Start a new session" });
    readAnimations(seen, "launcher actions", ".workspace-launcher-action");
    readAnimations(seen, "context hint drawing attention", ".context-hint-attention");

    fireEvent.click(screen.getByRole("button", { name: "Activate Stealth" }));
    readAnimations(seen, "stealth glow fading in", '.stealth-glow[data-phase="enter"]', "::after");
    fireEvent.animationEnd(document.querySelector(".stealth-glow")!);
    fireEvent.click(screen.getByRole("button", { name: "Deactivate Stealth" }));
    fireEvent.click(await screen.findByRole("button", { name: "Turn Off" }));
    await waitFor(() => expect(document.querySelector('.stealth-glow[data-phase="exit"]')).not.toBeNull());
    readAnimations(seen, "stealth glow fading out", '.stealth-glow[data-phase="exit"]', "::after");

    // The upload shows its spinner from the moment the file is chosen.
    fireEvent.change(screen.getByTestId("project-context-file-input"), { target: { files: [new File(["notes"], "notes.txt", { type: "text/plain" })] } });
    readAnimations(seen, "document upload spinner", ".project-context-uploading .spinner");

    fireEvent.click(screen.getByRole("button", { name: "Answered" }));
    await waitFor(() => expect(document.querySelector(".code-block-skeleton-bar")).not.toBeNull());
    readAnimations(seen, "code block skeleton", ".code-block-skeleton-bar");
    fireEvent.click(screen.getByRole("button", { name: "Regenerate answer" }));
    await waitFor(() => expect(program.calls("autopilot_regeneration_input")).toHaveLength(1));
    readAnimations(seen, "blocks of an answer being regenerated", ".is-regenerating-answer .markdown-answer > *");
    readAnimations(seen, "regenerate icon", ".workspace-note-regenerate.is-spinning svg");
    await act(async () => regeneration.reject("ACTION_CANCELLED"));

    const listen = screen.getByRole("button", { name: "Start Voice Assistant" }) as HTMLButtonElement;
    await waitFor(() => expect(listen.disabled).toBe(false));
    fireEvent.click(listen);
    await waitFor(() => expect(program.calls("voice_start")).toHaveLength(1));
    act(() => program.ipc.send("voice-status-changed", voiceStatus({ active: true, phase: "answering", sessionId: "s1", transcript: "What is a closure?" })));
    act(() => program.ipc.send("voice-answer-progress", { sessionId: "s1", noteTitle: "Closures", text: "A function with its scope." }));
    await screen.findByText("A function with its scope.");
    readAnimations(seen, "Listen status label", ".workspace-note-listening-status");
    readAnimations(seen, "blocks of a streamed answer", ".is-streaming .markdown-answer > *");

    expect(seen).toEqual(expected);
  });
});

describe("the note view with reduced motion", () => {
  it("scrolls to the bottom at once instead of smoothly", async () => {
    preferReducedMotion();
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
    fireEvent.click(await screen.findByRole("button", { name: "Notes" }));
    fireEvent.click(await screen.findByRole("button", { name: "Scroll to bottom" }));
    expect(scrolls).toEqual([{ top: 1000, behavior: "auto" }]);
  });
});
