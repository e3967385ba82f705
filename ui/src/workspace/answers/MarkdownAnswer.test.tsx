import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { loadMathRenderer, setMathRendererImport } from "./mathRenderer";
import { setSliceClock } from "./typesetting";
import { installFakeIpc } from "../../testing/fakeIpc";
import { MarkdownAnswer, OWN_DIRECTION_LINES } from "./MarkdownAnswer";

afterEach(() => {
  setMathRendererImport(() => import("./katexRenderer"));
  setSliceClock();
});

describe("MarkdownAnswer", () => {
  it("aligns table columns as the delimiter row says, in a focusable scroll container", () => {
    render(<MarkdownAnswer text={"| Item | Cost |\n|:--|--:|\n| tea | 3 |"} />);
    const table = screen.getByRole("table");
    expect(table.className).toBe("markdown-table");
    expect(table.parentElement).toHaveProperty("tabIndex", 0);
    const cells = within(table).getAllByRole("cell");
    expect(cells.map((cell) => cell.style.textAlign)).toEqual(["left", "right"]);
    expect(within(table).getAllByRole("columnheader").map((cell) => cell.style.textAlign)).toEqual(["left", "right"]);
  });

  it("shows a bold question with lettered choices as its stem and a choices list, marking the AI's choice", () => {
    const quiz = { options: [{ id: "A", text: "4" }, { id: "B", text: "7" }], selectedOptionIds: ["B"] };
    const { container } = render(
      <MarkdownAnswer text={"**Which is prime? A. 4 B. 7**\n\nSeven."} formatQuestions quizzes={[quiz]} aiSelectedLabel="AI selected" />,
    );
    expect(container.querySelector(".markdown-strong-paragraph")?.textContent).toBe("Which is prime?");
    const items = within(container.querySelector(".markdown-answer-choices") as HTMLElement).getAllByRole("listitem");
    expect(items.map((item) => [item.textContent, item.className])).toEqual([
      ["A. 4", ""],
      ["B. 7", "is-ai-selected-choice"],
    ]);
    expect(within(items[1]).getByRole("img", { name: "AI selected" })).toBeTruthy();
  });

  it("marks nothing without the label, and a plain list after the question is a choices list too", () => {
    const quiz = { options: [{ id: "A", text: "x" }, { id: "B", text: "y" }], selectedOptionIds: ["A"] };
    const { container } = render(<MarkdownAnswer text={"**Pick one**\n\n- A. x\n- B. y"} formatQuestions quizzes={[quiz]} />);
    expect(container.querySelector(".markdown-answer-choices")).not.toBeNull();
    expect(container.querySelector(".is-ai-selected-choice")).toBeNull();
    expect(screen.queryByRole("img")).toBeNull();
  });

  it.each([
    ["https://example.com/docs", [{ url: "https://example.com/docs" }]],
    ["http://example.com/docs", [{ url: "http://example.com/docs" }]],
    ["mailto:someone@example.com", [{ url: "mailto:someone@example.com" }]],
    ["http://", []],
  ])("a link to %s opens only through the opener, never in the window", (url, expected) => {
    const ipc = installFakeIpc();
    const opened: unknown[] = [];
    ipc.handle("plugin:opener|open_url", (call) => void opened.push(call.args));
    render(<MarkdownAnswer text={`See [the page](${url}).`} />);
    const link = screen.getByText("the page");
    expect(link.className).toBe("markdown-link");
    expect(fireEvent.click(link)).toBe(false);
    expect(opened).toEqual(expected);
  });

  it("typesets formulas, but not a price with two dollar amounts", async () => {
    const render$ = vi.fn((tex: string, display: boolean) => `<span class="typeset">${display ? "D" : "I"}:${tex}</span>`);
    setMathRendererImport(async () => ({ renderFormula: render$ }));
    // Both formulas in one slice, however slowly a loaded machine typesets them.
    setSliceClock({ later: (slice) => void setTimeout(slice, 0), now: () => 0 });
    const { container } = render(<MarkdownAnswer text={"Tea is $3 and cake $4.\n\nArea $\\pi r^2$\n\n$$E=mc^2$$"} />);
    expect(container.querySelector("p")?.textContent).toBe("Tea is $3 and cake $4.");
    await act(async () => {});
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    expect([...container.querySelectorAll(".typeset")].map((node) => node.textContent)).toEqual(["I:\\pi r^2", "D:E=mc^2"]);
    expect(container.querySelector(".markdown-math-block .markdown-math.is-display")).not.toBeNull();
  });

  it("shows a formula it cannot typeset as its source, and the rest of the answer as usual", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bomb = "\\frac{".repeat(3000) + "x" + "}{y}".repeat(3000);
    const { container } = render(<MarkdownAnswer text={`Before.\n\n$$\n${bomb}\n$$\n\nArea $\\pi r^2$ after.`} />);
    await act(async () => void (await loadMathRenderer()));
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    const formulas = container.querySelectorAll(".markdown-math");
    expect(formulas[0].textContent).toBe(bomb);
    expect(formulas[1].querySelector(".katex")).not.toBeNull();
    expect([...container.querySelectorAll("p")].map((p) => p.textContent?.slice(0, 5))).toEqual(["Befor", "Area "]);
  });

  it("places the trailing element after the last block", () => {
    const { container } = render(<MarkdownAnswer text={"one\n\ntwo"} trailing={<span>end</span>} className="note" />);
    expect(container.firstElementChild?.className).toBe("markdown-answer note");
    expect(container.firstElementChild?.lastElementChild?.textContent).toBe("end");
  });

  // A long paragraph's direction is found from its text, as the engine finds it for a short one.
  it.each([
    ["Latin", ["Hello there", "שלום"], "ltr"],
    ["Hebrew", ["שלום עולם", "hello"], "rtl"],
    ["Arabic after digits and signs", ["12 + 3 =", "مرحبا بالعالم"], "rtl"],
    ["Hebrew after a formula and a link address", ["$x^2$ [שלום](https://example.com/a)"], "rtl"],
    ["no letters", ["12 | 34", "(5) = 6"], "ltr"],
  ])("gives a paragraph of many lines the direction of its first letter: %s", (_, first, direction) => {
    const lines = [...first, ...Array.from({ length: OWN_DIRECTION_LINES }, (_, n) => `${n}`)];
    const { container, rerender } = render(<MarkdownAnswer text={lines.join("\n")} />);
    expect(container.querySelector("p")?.getAttribute("dir")).toBe(direction);
    rerender(<MarkdownAnswer text={first.join("\n")} />);
    expect(container.querySelector("p")?.getAttribute("dir")).toBe("auto");
  });
});
