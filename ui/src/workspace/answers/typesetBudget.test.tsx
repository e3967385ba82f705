import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { MarkdownAnswer } from "./MarkdownAnswer";
import { loadMathRenderer, setMathRendererImport } from "./mathRenderer";
import { ANSWER_TYPESET_BYTES, ANSWER_TYPESET_ELEMENTS, FORMULA_TYPESET_ELEMENTS, setSliceClock, TypesetBudget, typesetElements } from "./typesetting";

afterEach(() => {
  setMathRendererImport(() => import("./katexRenderer"));
  setSliceClock();
});

describe("the typesetting budget of an answer", () => {
  it("counts typeset output by its elements and its size, and refuses all once one formula does not fit", () => {
    expect(typesetElements('<span class="a"><b>x</b><br/></span>')).toBe(3);
    const budget = new TypesetBudget(10, 1000);
    const small = "<i>x</i>".repeat(4);
    const first = budget.take(small)!;
    expect(first).toEqual({ elements: 4, bytes: small.length });
    const second = budget.take(small)!;
    expect([budget.take("<i></i>".repeat(3)), budget.spent]).toEqual([null, true]);
    // Spent, it takes nothing, not even what would still fit.
    expect(budget.take("<i></i>")).toBeNull();
    budget.giveBack(first);
    expect([budget.spent, budget.take("<i></i>")]).toEqual([true, null]);
    // Given back whole (the answer's formulas all went), it takes again.
    budget.giveBack(second);
    expect(budget.spent).toBe(false);
    expect(budget.take("x".repeat(1001))).toBeNull();

    const defaults = new TypesetBudget();
    expect([defaults.elements, defaults.bytes]).toEqual([ANSWER_TYPESET_ELEMENTS, ANSWER_TYPESET_BYTES]);
  });

  it("refuses one formula of more elements than one layout should take, and leaves the budget to the others", () => {
    const budget = new TypesetBudget();
    expect(budget.take("<i></i>".repeat(FORMULA_TYPESET_ELEMENTS + 1))).toBeNull();
    expect(budget.spent).toBe(false);
    expect(budget.take("<i></i>".repeat(FORMULA_TYPESET_ELEMENTS))).toEqual({ elements: FORMULA_TYPESET_ELEMENTS, bytes: 7 * FORMULA_TYPESET_ELEMENTS });
  });

  it("keeps the formulas over the budget as their source, without typesetting them, and starts again with a new text", async () => {
    // Each formula makes a quarter of the answer's bytes and takes a slice of its own.
    let now = 0;
    const slices: Array<() => void> = [];
    const typeset: string[] = [];
    setSliceClock({ later: (slice) => void slices.push(slice), now: () => now });
    setMathRendererImport(async () => ({
      renderFormula: (tex) => {
        now += 10;
        typeset.push(tex);
        return `<b class="typeset">${tex}${" ".repeat(ANSWER_TYPESET_BYTES / 4)}</b>`;
      },
    }));
    await act(async () => void (await loadMathRenderer()));
    const formulas = ["a_1", "b_2", "c_3", "d_4", "e_5", "f_6"];
    const { container, rerender } = render(<MarkdownAnswer text={formulas.map((tex) => `$$${tex}$$`).join("\n\n")} />);
    while (slices.length) await act(async () => slices.shift()!());
    const shown = () => [...container.querySelectorAll(".markdown-math")].map((node) => (node.querySelector(".typeset") ? "typeset" : node.textContent));
    expect(shown()).toEqual(["typeset", "typeset", "typeset", "d_4", "e_5", "f_6"]);
    expect(typeset).toEqual(["a_1", "b_2", "c_3", "d_4"]);

    rerender(<MarkdownAnswer text={"$$x$$\n\n$$y$$"} />);
    while (slices.length) await act(async () => slices.shift()!());
    expect(shown()).toEqual(["typeset", "typeset"]);
  });
});
