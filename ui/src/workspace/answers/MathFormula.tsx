// A formula of an answer: the raw TeX until the typesetter has loaded and has typeset it (in a
// slice of its own, typesetting.ts), then its output. A formula the typesetter does not typeset
// (out of its bounds, or failing) stays its TeX, and so does one whose rendering fails.
import { useEffect, useState } from "react";

import { AnswerBoundary } from "./AnswerBoundary";
import { loadMathRenderer, loadedMathRenderer, onMathRendererLoaded, type RenderFormula } from "./mathRenderer";
import { typesetFormula, typesetLater } from "./typesetting";

export interface MathFormulaProps {
  tex: string;
  display?: boolean;
}

function Source({ tex, display }: { tex: string; display: boolean }) {
  return (
    <span className={display ? "markdown-math is-display" : "markdown-math"} dir="ltr">
      {tex}
    </span>
  );
}

interface Typeset {
  render: RenderFormula;
  tex: string;
  display: boolean;
  html: string | null;
}

function Formula({ tex, display }: { tex: string; display: boolean }) {
  const [, setLoaded] = useState(0);
  const [typeset, setTypeset] = useState<Typeset | null>(null);
  const render = loadedMathRenderer();
  useEffect(() => {
    if (render) return;
    const cancel = onMathRendererLoaded(() => setLoaded((n) => n + 1));
    loadMathRenderer().catch((error: unknown) => console.error("Could not load math rendering", error));
    return cancel;
  }, [render]);

  const current = typeset && typeset.render === render && typeset.tex === tex && typeset.display === display ? typeset : null;
  const earlier = render && !current ? typesetFormula(render, tex, display) : undefined;
  const waiting = render !== null && !current && earlier === undefined;
  useEffect(() => {
    if (!waiting) return;
    return typesetLater(render, tex, display, (html) => setTypeset({ render, tex, display, html }));
  }, [waiting, render, tex, display]);

  const html = current ? current.html : (earlier ?? null);
  if (html === null) return <Source tex={tex} display={display} />;
  // Typeset by the module above with trust off: text only, no links or raw markup from the answer.
  return <span className={display ? "markdown-math is-display" : "markdown-math"} dir="ltr" dangerouslySetInnerHTML={{ __html: html }} />;
}

export function MathFormula({ tex, display = false }: MathFormulaProps) {
  return (
    <AnswerBoundary source={tex} fallback={<Source tex={tex} display={display} />}>
      <Formula tex={tex} display={display} />
    </AnswerBoundary>
  );
}
