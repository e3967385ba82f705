import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { loadMathRenderer, setMathRendererImport } from "./mathRenderer";
import { MAX_FORMULA_DEPTH, MAX_FORMULA_LENGTH, renderFormula } from "./katexRenderer";
import { MathFormula } from "./MathFormula";
import { setSliceClock } from "./typesetting";

afterEach(() => {
  setMathRendererImport(() => import("./katexRenderer"));
  setSliceClock();
});

/** Runs the slices of typesetting due now. */
const nextSlices = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

describe("the typesetter", () => {
  it.each([
    ["\\href{https://evil.test}{click}"],
    ["\\url{https://evil.test}"],
    ["\\htmlClass{x}{y} \\htmlStyle{color:red}{z}"],
    ["\\includegraphics{https://evil.test/a.png}"],
    ["<img src=x onerror=alert(1)>"],
  ])("renders %s as text, without links, images or raw markup", (tex) => {
    const host = document.createElement("div");
    host.innerHTML = renderFormula(tex, false) ?? "";
    expect(host.querySelector("a, img, [href], [src], [onerror], .x")).toBeNull();
    expect(host.textContent).not.toBe("");
  });

  it("typesets a formula and stops a runaway macro instead of hanging", () => {
    expect(renderFormula("x^2", true)).toContain("katex-display");
    expect(renderFormula("\\def\\a{\\a\\a}\\a", false)).toBeNull();
  });

  it("typesets only formulas within its bounds", () => {
    const nested = (depth: number) => "\\frac{".repeat(depth) + "x" + "}{y}".repeat(depth);
    const cases: Array<[string, string, boolean]> = [
      ["nested to the limit", nested(MAX_FORMULA_DEPTH), true],
      ["nested one deeper", nested(MAX_FORMULA_DEPTH + 1), false],
      ["3,000 nested fractions", nested(3000), false],
      ["\\left pairs nested one deeper", "\\left(".repeat(MAX_FORMULA_DEPTH + 1) + "x" + "\\right)".repeat(MAX_FORMULA_DEPTH + 1), false],
      ["escaped braces, which open no group", "\\{".repeat(MAX_FORMULA_DEPTH + 1) + "x", true],
      ["at the length limit", "x".repeat(MAX_FORMULA_LENGTH), true],
      ["one longer", "x".repeat(MAX_FORMULA_LENGTH + 1), false],
      ["a macro definition", "\\def\\a{" + "x".repeat(1500) + "}" + "\\a".repeat(200), false],
      ["a new command", "\\newcommand{\\b}{x}\\b", false],
    ];
    for (const [what, tex, typeset] of cases) {
      expect(renderFormula(tex, true) !== null, what).toBe(typeset);
    }
  });
});

describe("MathFormula", () => {
  it("shows the raw TeX until the typesetter has loaded once for every formula", async () => {
    let imports = 0;
    setMathRendererImport(async () => {
      imports++;
      return { renderFormula: (tex, display) => `<b class="typeset">${display}:${tex}</b>` };
    });
    const { container } = render(
      <>
        <MathFormula tex="a+b" />
        <MathFormula tex="c" display />
      </>,
    );
    expect([...container.querySelectorAll(".markdown-math")].map((node) => [node.className, node.textContent])).toEqual([
      ["markdown-math", "a+b"],
      ["markdown-math is-display", "c"],
    ]);
    await act(async () => {});
    await nextSlices();
    expect(imports).toBe(1);
    expect([...container.querySelectorAll(".typeset")].map((node) => node.textContent)).toEqual(["false:a+b", "true:c"]);
  });

  it("keeps the TeX when loading fails, logs it, and tries again on the next formula", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValue({ renderFormula: () => "<i>ok</i>" });
    setMathRendererImport(load);
    const { container } = render(<MathFormula tex="x" />);
    await act(async () => {});
    expect(container.textContent).toBe("x");
    expect(error).toHaveBeenCalledWith("Could not load math rendering", expect.any(Error));
    await act(async () => void (await loadMathRenderer()));
    await nextSlices();
    expect(load).toHaveBeenCalledTimes(2);
    expect(container.textContent).toBe("ok");
  });

  it("typesets in slices of a few milliseconds, leaving the page to input between them", async () => {
    // Each formula takes 5 ms: a slice ends after the one that passes its budget.
    let now = 0;
    const slices: Array<() => void> = [];
    setSliceClock({ later: (slice) => void slices.push(slice), now: () => now });
    setMathRendererImport(async () => ({
      renderFormula: (tex) => {
        now += 5;
        return tex === "boom" ? null : `<b class="typeset">${tex}</b>`;
      },
    }));
    await act(async () => void (await loadMathRenderer()));
    const { container } = render(
      <>
        {["a", "b", "boom", "c"].map((tex) => (
          <MathFormula key={tex} tex={tex} />
        ))}
      </>,
    );
    const shown = () => [...container.querySelectorAll(".markdown-math")].map((node) => node.innerHTML);
    expect(shown()).toEqual(["a", "b", "boom", "c"]);
    const runSlice = () => act(() => slices.shift()!());
    await runSlice();
    expect(shown()).toEqual(['<b class="typeset">a</b>', '<b class="typeset">b</b>', "boom", "c"]);
    await runSlice();
    // A formula the typesetter refuses stays its source.
    expect(shown()).toEqual(['<b class="typeset">a</b>', '<b class="typeset">b</b>', "boom", '<b class="typeset">c</b>']);
    expect(slices).toEqual([]);

    // Shown again, a typeset formula needs no slice.
    const again = render(<MathFormula tex="c" />);
    expect(again.container.innerHTML).toContain('<b class="typeset">c</b>');
    expect(slices).toEqual([]);
  });
});
