import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { AnswerBoundary } from "./AnswerBoundary";

function Piece({ text }: { text: string }) {
  if (text.includes("bad")) throw new RangeError("Maximum call stack size exceeded");
  return <b>{text}</b>;
}

function Pieces({ texts }: { texts: string[] }) {
  return (
    <div>
      {texts.map((text, index) => (
        <AnswerBoundary key={index} source={text} fallback={<i>{text}</i>}>
          <Piece text={text} />
        </AnswerBoundary>
      ))}
    </div>
  );
}

describe("AnswerBoundary", () => {
  it("replaces only the piece that failed by its text, and tries a changed piece again", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { container, rerender } = render(<Pieces texts={["one", "bad two", "three"]} />);
    expect(container.innerHTML).toBe("<div><b>one</b><i>bad two</i><b>three</b></div>");
    expect(error).toHaveBeenCalledWith("Could not render part of an answer", expect.any(RangeError), expect.any(String));

    rerender(<Pieces texts={["one", "two", "three"]} />);
    expect(screen.getByText("two").tagName).toBe("B");
  });
});
