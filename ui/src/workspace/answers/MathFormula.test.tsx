import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { loadMathRenderer, setMathRendererImport } from "./mathRenderer";
import { renderFormula } from "./katexRenderer";
import { MathFormula } from "./MathFormula";

afterEach(() => setMathRendererImport(() => import("./katexRenderer")));

describe("the typesetter", () => {
  it.each([
    ["\\href{https://evil.test}{click}"],
    ["\\url{https://evil.test}"],
    ["\\htmlClass{x}{y} \\htmlStyle{color:red}{z}"],
    ["\\includegraphics{https://evil.test/a.png}"],
    ["<img src=x onerror=alert(1)>"],
  ])("renders %s as text, without links, images or raw markup", (tex) => {
    const host = document.createElement("div");
    host.innerHTML = renderFormula(tex, false);
    expect(host.querySelector("a, img, [href], [src], [onerror], .x")).toBeNull();
    expect(host.textContent).not.toBe("");
  });

  it("typesets a formula and stops a runaway macro instead of hanging", () => {
    expect(renderFormula("x^2", true)).toContain("katex-display");
    expect(renderFormula("\\def\\a{\\a\\a}\\a", false)).toContain("katex-error");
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
    expect(load).toHaveBeenCalledTimes(2);
    expect(container.textContent).toBe("ok");
  });
});
