import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { CodeBlock, COPY_FEEDBACK_MS } from "./CodeBlock";
import { cachedTokens, setHighlighterImport, tokenize, TOKEN_CACHE_SIZE, type CodeHighlighter } from "./highlighting";

const realImport = () => import("./syntaxHighlighting");
afterEach(() => {
  setHighlighterImport(realImport);
  vi.unstubAllGlobals();
});

/** A highlighter that makes one token per word, counting its calls. */
function wordHighlighter(name: string): CodeHighlighter & { calls: string[] } {
  const calls: string[] = [];
  return {
    name,
    calls,
    containerStyle: { "background-color": "white" },
    tokenize(code) {
      calls.push(code);
      let offset = 0;
      return code.split("\n").map((line) =>
        line.split(/(?<= )/).map((content) => {
          const token = { content, offset, htmlStyle: { color: "red" } };
          offset += content.length;
          return token;
        }),
      );
    },
  };
}

function fakeModule() {
  const loads: string[] = [];
  let imports = 0;
  setHighlighterImport(async () => {
    imports++;
    return {
      loadCodeHighlighter: async (language: string) => {
        loads.push(language);
        return language === "python" ? wordHighlighter("Python") : null;
      },
    };
  });
  return { loads, imports: () => imports };
}

describe("code blocks", () => {
  it("import the highlighter on first use, once per language, and render tokens as elements", async () => {
    const module = fakeModule();
    expect(module.imports()).toBe(0);
    const { container } = render(
      <>
        <CodeBlock code={"x = 1 <b>"} language="Python" />
        <CodeBlock code={"y = 2"} language="python" />
        <CodeBlock code={"fn main() {}"} language="zig" />
      </>,
    );
    expect(container.querySelectorAll('[aria-busy="true"]')).toHaveLength(3);
    await act(async () => {});
    expect(module.loads).toEqual(["python", "zig"]);
    const [first, , plain] = container.querySelectorAll("pre.code-block-content");
    expect([...first.querySelectorAll(".code-block-line > span")].map((span) => span.textContent)).toEqual(["x ", "= ", "1 ", "<b>"]);
    expect(first.querySelector("b")).toBeNull();
    expect((first.querySelector(".code-block-line > span") as HTMLElement).style.color).toBe("red");
    expect(screen.getAllByText("Python")).toHaveLength(2);
    expect(plain.textContent).toBe("fn main() {}");
    expect(screen.getByText("zig")).toBeTruthy();
  });

  it("show long code plain and marked loading until its idle-time tokenizing has run", async () => {
    fakeModule();
    const idle: (() => void)[] = [];
    vi.stubGlobal("requestIdleCallback", (run: () => void) => idle.push(run));
    const long = "x = 1 ".repeat(400);
    const { container } = render(<CodeBlock code={long} language="python" />);
    await act(async () => {});
    const pre = container.querySelector("pre") as HTMLElement;
    expect([pre.dataset.loading, pre.textContent, pre.querySelectorAll(".code-block-line").length]).toEqual(["true", long, 0]);
    act(() => idle.shift()!());
    expect([pre.dataset.loading, pre.textContent, pre.querySelectorAll(".code-block-line").length]).toEqual(["false", `${long}\n`, 1]);
  });

  it("show plain code, without loading anything, when highlighting is off; a failed load is logged", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    setHighlighterImport(() => Promise.reject(new Error("chunk missing")));
    const { container } = render(
      <>
        <CodeBlock code="print(1)" language="python" highlight={false} />
        <CodeBlock code="print(2)" language="python" />
      </>,
    );
    expect(container.querySelectorAll("pre")).toHaveLength(1);
    await act(async () => {});
    expect([...container.querySelectorAll("pre")].map((pre) => pre.textContent)).toEqual(["print(1)", "print(2)"]);
    expect(error).toHaveBeenCalledWith("Could not load code syntax highlighting", expect.any(Error));
    expect(screen.getAllByText("python")).toHaveLength(2);
  });

  it("toggle line wrapping and report copying for a while", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<CodeBlock code="ls -la" highlight={false} />);
    expect(screen.getByText("Code")).toBeTruthy();
    const wrap = screen.getByRole("button", { name: "Wrap lines" });
    expect(wrap.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(wrap);
    expect(document.querySelector("pre")?.getAttribute("data-wrap")).toBe("false");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
    expect(writeText).toHaveBeenCalledWith("ls -la");
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(COPY_FEEDBACK_MS));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
    expect(screen.getByRole("button", { name: "Could not copy code" })).toBeTruthy();
    expect(error).toHaveBeenCalledWith("Could not copy code", expect.any(Error));
    act(() => vi.advanceTimersByTime(COPY_FEEDBACK_MS));
    expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();
  });
});

describe("token cache and idle tokenizing", () => {
  it("keeps the 200 most recently used results", () => {
    setHighlighterImport(realImport);
    const highlighter = wordHighlighter("Python");
    const done = vi.fn();
    for (let n = 0; n < TOKEN_CACHE_SIZE; n++) tokenize(highlighter, "py", `x = ${n}`, done);
    tokenize(highlighter, "py", "x = 0", done);
    tokenize(highlighter, "py", "x = new", done);
    expect(highlighter.calls).toHaveLength(TOKEN_CACHE_SIZE + 1);
    expect(cachedTokens("py", "x = 0")).toBeDefined();
    expect(cachedTokens("py", "x = 1")).toBeUndefined();
    expect(cachedTokens("PY", "x = 2")).toBeDefined();
    expect(cachedTokens("js", "x = 2")).toBeUndefined();
  });

  it("tokenizes long code one job per idle period, and logs a failing job", () => {
    setHighlighterImport(realImport);
    const idle: { run: () => void; timeout?: number }[] = [];
    vi.stubGlobal("requestIdleCallback", (run: () => void, options?: { timeout?: number }) => idle.push({ run, timeout: options?.timeout }));
    const nextIdlePeriod = () => idle.shift()!.run();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const highlighter = wordHighlighter("Python");
    const long = (n: number) => `${n}`.padEnd(2001, " x");
    const results: unknown[] = [];
    tokenize(highlighter, "py", long(1), (lines) => results.push(lines?.length));
    tokenize(highlighter, "py", long(2), (lines) => results.push(lines?.length));
    tokenize({ ...highlighter, tokenize: () => { throw new Error("grammar"); } }, "py", long(3), (lines) => results.push(lines));
    expect(results).toEqual([]);
    expect(idle).toEqual([{ run: expect.any(Function), timeout: 250 }]);
    nextIdlePeriod();
    expect(results).toEqual([1]);
    nextIdlePeriod();
    expect(results).toEqual([1, 1]);
    nextIdlePeriod();
    expect(results).toEqual([1, 1, null]);
    expect(idle).toEqual([]);
    expect(error).toHaveBeenCalledWith("Could not highlight code", expect.any(Error));
  });

  it("highlights with the real grammar on the JavaScript regex engine", async () => {
    setHighlighterImport(realImport);
    const { loadCodeHighlighter } = await realImport();
    const python = await loadCodeHighlighter("py");
    expect(python?.name).toBe("Python");
    const lines = python!.tokenize("def f():\n    return 1");
    expect(lines.map((line) => line.map((token) => token.content).join(""))).toEqual(["def f():", "    return 1"]);
    expect(lines[0][0].htmlStyle?.color).toMatch(/^#/);
    expect(await loadCodeHighlighter("no-such-language")).toBeNull();
  });
});
