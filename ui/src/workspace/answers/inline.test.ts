import { describe, expect, it } from "vitest";

import { parseInline, type InlineNode } from "./inline";

/** A compact form of the nodes: text as is, constructs as tagged strings. */
function show(nodes: InlineNode[]): string {
  return nodes
    .map((node) => {
      switch (node.type) {
        case "text":
          return node.text;
        case "code":
          return `<code:${node.text}>`;
        case "math":
          return `<${node.display ? "display" : "math"}:${node.tex}>`;
        case "link":
          return `<link ${node.url}:${show(node.children)}>`;
        default:
          return `<${node.type}:${show(node.children)}>`;
      }
    })
    .join("");
}

describe("inline grammar", () => {
  it.each([
    ["It costs $5 and $10 today", "It costs $5 and $10 today"],
    ["between $3 and $4", "between $3 and $4"],
    ["$x^2$ grows", "<math:x^2> grows"],
    ["$x$1 stays text", "$x$1 stays text"],
    ["$ x$ needs a non-space first", "$ x$ needs a non-space first"],
    ["$\\$$ escapes pair", "<math:\\$> escapes pair"],
    ["$$E = mc^2$$ and \\(a\\) and \\[b\\]", "<display:E = mc^2> and <math:a> and <display:b>"],
    ["use `a*b*c` here", "use <code:a*b*c> here"],
    ["``code with ` inside``", "<code:code with ` inside>"],
    ["`unclosed and **bold**", "`unclosed and <strong:bold>"],
    ["**bold `**` still**", "<strong:bold <code:**> still>"],
    // A code span right after the opener hides its markers too.
    ["**`a** b` c**", "<strong:<code:a** b> c>"],
    ["~~`x~~` y~~", "<strike:<code:x~~> y>"],
    ["_`a_` b_ c", "<emphasis:<code:a_> b> c"],
    ["**a** and __b__ and ~~c~~", "<strong:a> and <strong:b> and <strike:c>"],
    ["*em* and _em_", "<emphasis:em> and <emphasis:em>"],
    ["snake_case_name and 2*3*4", "snake_case_name and 2*3*4"],
    ["in**word**s", "in**word**s"],
    ["**start**ed", "<strong:start>ed"],
    ["漢**字**漢", "漢<strong:字>漢"],
    ["** not bold**", "** not bold**"],
    ["**5**2", "**5**2"],
    ["\\*not em\\*", "*not em*"],
    ["[site](https://example.com/a) and <https://example.com>", "<link https://example.com/a:site> and <link https://example.com:https://example.com>"],
    ["[bad](javascript:alert(1))", "[bad](javascript:alert(1))"],
    ["[**bold** link]( http://x.test )", "<link http://x.test:<strong:bold> link>"],
  ])("%j", (text, expected) => {
    expect(show(parseInline(text))).toBe(expected);
  });

  it("stops nesting after eight levels and leaves long text plain", () => {
    expect(show(parseInline("**~~_a_~~**", 0))).toBe("<strong:<strike:<emphasis:a>>>");
    expect(show(parseInline("**~~_a_~~**", 7))).toBe("<strong:<strike:_a_>>");
    expect(show(parseInline("**a**", 9))).toBe("**a**");
    const long = `**bold** ${"x".repeat(16_000)}`;
    expect(parseInline(long)).toEqual([{ type: "text", text: long }]);
  });
});
