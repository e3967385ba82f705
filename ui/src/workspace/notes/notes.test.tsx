import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { NoteView, type NoteViewProps } from "./NoteView";
import { collapsesPreview, formatDuration, formatSectionTime, isEmptyListenSection, sectionItems } from "./noteFormat";
import { followStep, followTarget, idleFollow, nextFollow, spacerHeight, type FollowEvent } from "./scrollFollow";

describe("note format", () => {
  it.each([
    [3_725_000, "1 hr 2 min 5 sec"],
    [400, "1 sec"],
    [60_000, "1 min"],
    [7_200_000, "2 hr"],
  ])("%i ms lasts %s", (ms, text) => {
    expect(formatDuration(ms, "en")).toBe(text);
  });

  it("writes the short unit form of the interface language", () => {
    expect(formatDuration(3_725_000, "de")).toBe("1 Std. 2 Min. 5 Sek.");
  });

  it.each([
    ["a 400-character text", "x".repeat(400), true],
    ["a 300-character text of 3 lines", `${"x".repeat(100)}\n${"x".repeat(100)}\n${"x".repeat(98)}`, false],
    ["five short lines", "a\nb\nc\nd\ne", true],
  ])("collapses %s: %s", (_name, text, collapsed) => {
    expect(collapsesPreview(text)).toBe(collapsed);
  });

  it("names today and yesterday, and writes other days in full", () => {
    const now = new Date(2026, 2, 10, 15, 0);
    const prefs = { locale: "en-US", hour12: false };
    expect(formatSectionTime(new Date(2026, 2, 10, 9, 5).toISOString(), now, "en", prefs)).toBe("Today, 09:05");
    expect(formatSectionTime(new Date(2026, 2, 9, 23, 59).toISOString(), now, "en", prefs)).toBe("Yesterday, 23:59");
    expect(formatSectionTime(new Date(2026, 2, 1, 9, 5).toISOString(), now, "en", { locale: "en-US", hour12: true })).toBe("March 1, 2026 at 9:05 AM");
  });

  it("derives section items and recognises empty listen sections in any language", () => {
    const text = "**Q**\n\n- A. one\n- B. two\n\n- A. one\n- B. two\n\nAnswer\n\nKeine Fragen erkannt";
    const items = sectionItems({ id: "n", text, captureSessionStarts: [0, text.indexOf("Keine")], captureSessionKinds: ["select", "listen"] });
    expect(items.map((item) => item.itemKey)).toEqual(["n:capture-0", `n:capture-${text.indexOf("Keine")}`]);
    expect(items[0].text).toBe("**Q**\n\n- A. one\n- B. two\n\nAnswer");
    expect(isEmptyListenSection(items[1])).toBe(true);
    expect(isEmptyListenSection({ ...items[1], analysisSource: { provider: "p", model: "m" } })).toBe(false);
    expect(isEmptyListenSection({ ...items[1], text: "감지된 질문이 없습니다" })).toBe(true);
  });
});

describe("following answers", () => {
  const run = (events: FollowEvent[]) => events.reduce(nextFollow, idleFollow);

  it("follows from a shown flow until the user scrolls, and again from the next answer", () => {
    expect(run([{ type: "flowShown" }]).following).toBe(true);
    const scrolled = run([{ type: "flowShown" }, { type: "userScrolled" }]);
    expect(scrolled).toMatchObject({ following: false, userScrolled: true });
    // The same flow shown again does not undo the user's scroll; a new answer does.
    expect(nextFollow(scrolled, { type: "flowShown" }).following).toBe(false);
    expect(run([{ type: "flowShown" }, { type: "userScrolled" }, { type: "answerStarted" }, { type: "flowShown" }]).following).toBe(true);
  });

  it.each<[string, FollowEvent[], boolean]>([
    ["a placeholder replaced by the session created from it", [{ type: "flowShown" }, { type: "noteSwitched", from: "voice-session-1", to: "abc" }], true],
    ["the empty session replaced", [{ type: "flowShown" }, { type: "noteSwitched", from: "empty-session", to: "abc" }], true],
    ["a switch between stored notes", [{ type: "flowShown" }, { type: "noteSwitched", from: "abc", to: "def" }], false],
    ["a regeneration", [{ type: "flowShown" }, { type: "regenerationStarted" }], false],
  ])("%s keeps following: %s", (_name, events, following) => {
    expect(run(events).following).toBe(following);
  });

  it("targets the newest answer's top unless asked for the bottom, in fifths of the way", () => {
    expect(followTarget(1000, 400, false)).toBe(380);
    expect(followTarget(300, 400, false)).toBe(300);
    expect(followTarget(1000, 400, true)).toBe(1000);
    expect(followStep(0, 100, false)).toBe(20);
    expect(followStep(99.5, 100, false)).toBe(100);
    expect(followStep(0, 3, false)).toBe(1);
    expect(followStep(0, 100, true)).toBe(100);
    expect(spacerHeight(900, 600, 1000, 24)).toBe(456);
    expect(spacerHeight(100, 600, 1000, 24)).toBe(0);
  });
});

describe("NoteView", () => {
  const noop = async () => {};

  it("shows a read-only note by section with mode badges, time and duration", () => {
    const text = "**What is 2+2?**\n\n4\n\n**Why?**\n\nBecause";
    render(
      <NoteView
        language="en"
        now={() => new Date("2026-03-10T15:00:00Z")}
        dateTime={{ locale: "en-US", hour12: false }}
        note={{
          id: "n",
          text,
          readOnly: true,
          captureSessionStarts: [0, text.indexOf("**Why")],
          captureSessionKinds: ["screen", "listen"],
          captureSessionTimestamps: ["2026-01-05T10:00:00Z", "2026-01-05T10:05:00Z"],
          captureSessionDurationsMs: [null, 65_000],
        }}
        canRegenerate
        onTextChange={() => {}}
        onCopy={noop}
      />,
    );
    const sections = document.querySelectorAll(".workspace-note-capture-session");
    expect([...sections].map((section) => section.querySelector(".workspace-note-mode-badge")?.textContent)).toEqual(["Capture", "Listen"]);
    expect(sections[1].classList.contains("is-listen-session")).toBe(true);
    expect(sections[1].querySelector(".workspace-note-response-meta")?.textContent).toContain("· 1 min 5 sec");
    expect(screen.getByRole("button", { name: "Copy text" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy question and answer" })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Regenerate answer" })).toHaveLength(2);
  });

  it("collapses a long captured text behind a toggle", () => {
    render(
      <NoteView
        language="en"
        note={{ id: "n", text: "" }}
        pendingCapture={{ kind: "select", previewText: "y".repeat(400), previewTasks: [] }}
        onTextChange={() => {}}
        onCopy={noop}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Show full text" }));
    expect(screen.getByRole("button", { name: "Collapse text" })).toBeTruthy();
  });

  it("edits an own note through the text area", () => {
    const changes: string[] = [];
    render(<NoteView language="en" note={{ id: "n", text: "draft" }} onTextChange={(text) => changes.push(text)} onCopy={noop} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Note text" }), { target: { value: "draft 2" } });
    expect(changes).toEqual(["draft 2"]);
  });
});

describe("revealing a new answer", () => {
  const text = "**First?**\n\nOne\n\n**Second?**\n\nTwo\n\nMore";
  const note: NoteViewProps["note"] = { id: "n", text, readOnly: true, captureSessionStarts: [0, text.indexOf("**Second")], captureSessionKinds: ["screen", "screen"] };
  const view = (props: Partial<NoteViewProps>) => <NoteView language="en" note={note} onTextChange={() => {}} onCopy={async () => {}} {...props} />;
  const revealing = () => [...document.querySelectorAll(".workspace-note-capture-session")].map((section) => section.classList.contains("is-answer-revealing"));
  const concealed = () => [...document.querySelectorAll(".workspace-note-response-meta")].map((meta) => [meta.classList.contains("is-concealed"), meta.hasAttribute("inert")]);
  const shown = [false, false];
  const hidden = [true, true];

  // jsdom runs no animations: the reveal's blocks get one that ends when the test says, and one
  // endless one, as a block still pulsing from a regeneration would.
  let animated = true;
  let finishReveal = () => {};
  beforeEach(() => {
    animated = true;
    const finished = new Promise<void>((resolve) => (finishReveal = resolve));
    const reveal = { finished, effect: { getComputedTiming: () => ({ endTime: 420 }) } };
    const endless = { finished: new Promise<void>(() => {}), effect: { getComputedTiming: () => ({ endTime: Infinity }) } };
    Element.prototype.getAnimations = function (this: Element) {
      return animated && this.matches(".is-answer-revealing .markdown-answer > :not(:first-child)") ? [reveal, endless] : [];
    } as unknown as Element["getAnimations"];
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).getAnimations;
  });

  it("reveals the last section behind a concealed meta line until its animations finish", async () => {
    const { rerender } = render(view({ answerRevision: 1 }));
    rerender(view({ answerRevision: 2 }));
    expect(revealing()).toEqual([false, true]);
    expect(concealed()).toEqual([shown, hidden]);
    await act(async () => finishReveal());
    expect(revealing()).toEqual([false, false]);
    expect(concealed()).toEqual([shown, shown]);
  });

  it("ends the reveal at once when nothing animates", () => {
    animated = false;
    const { rerender } = render(view({ answerRevision: 1 }));
    rerender(view({ answerRevision: 2 }));
    expect(revealing()).toEqual([false, false]);
    expect(concealed()).toEqual([shown, shown]);
  });

  const preview = { kind: "screen" as const, previewText: "", previewTasks: [{ question: "Second?", title: "", answer: "Two" }] };
  it.each<[string, Partial<NoteViewProps>[]]>([
    ["the first render", [{ answerRevision: 3 }]],
    ["an unchanged revision", [{ answerRevision: 3 }, { answerRevision: 3, copiedKey: "n:capture-0" }]],
    ["a lower revision", [{ answerRevision: 3 }, { answerRevision: 2 }]],
    ["an answer streamed into the note", [{ answerRevision: 1 }, { answerRevision: 1, answerStreaming: true }, { answerRevision: 2 }]],
    ["an answer streamed as the capture preview", [{ answerRevision: 1 }, { answerRevision: 1, pendingCapture: preview }, { answerRevision: 1 }, { answerRevision: 2 }]],
  ])("reveals nothing for %s", (_name, steps) => {
    const { rerender } = render(view(steps[0]));
    for (const props of steps.slice(1)) rerender(view(props));
    expect(revealing()).toEqual([false, false]);
    expect(concealed()).toEqual([shown, shown]);
  });

  it("reveals the next answer that did not stream after a streamed one", () => {
    const { rerender } = render(view({ answerRevision: 1, answerStreaming: true }));
    rerender(view({ answerRevision: 2 }));
    rerender(view({ answerRevision: 3 }));
    expect(revealing()).toEqual([false, true]);
  });
});
