// A formula of an answer: the raw TeX until the typesetter has loaded and has typeset it (in a
// slice of its own, typesetting.ts), then its output. A formula the typesetter does not typeset
// (out of its bounds, or failing) stays its TeX, and so does one whose rendering fails. Inside an
// answer, a typeset formula shows only while its output fits in the answer's typesetting budget.
import { createContext, useContext, useEffect, useLayoutEffect, useState, type ReactNode } from "react";

import { AnswerBoundary } from "./AnswerBoundary";
import { loadMathRenderer, loadedMathRenderer, onMathRendererLoaded, type RenderFormula } from "./mathRenderer";
import { TypesetBudget, typesetFormula, typesetLater } from "./typesetting";

const BudgetContext = createContext<TypesetBudget | null>(null);

/** The typesetting budget shared by the formulas inside: a new one, or the enclosing scope's when
 * `ownBudget` is off (an answer inside a larger one, such as one task of a capture). */
export function TypesetBudgetScope({ children, ownBudget = true }: { children: ReactNode; ownBudget?: boolean }) {
  const enclosing = useContext(BudgetContext);
  const [budget] = useState(() => new TypesetBudget());
  return <BudgetContext value={!ownBudget && enclosing ? enclosing : budget}>{children}</BudgetContext>;
}

/** Whether `html` fits in the budget while it is shown; without a budget it always does. */
function useFitsBudget(budget: TypesetBudget | null, html: string | null): boolean {
  const [fits, setFits] = useState<{ html: string; fits: boolean } | null>(null);
  useLayoutEffect(() => {
    if (!budget || html === null) return;
    const cost = budget.take(html);
    setFits({ html, fits: cost !== null });
    return () => {
      if (cost) budget.giveBack(cost);
    };
  }, [budget, html]);
  return !budget || (html !== null && fits?.html === html && fits.fits);
}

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
  const budget = useContext(BudgetContext);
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
    return typesetLater(render, tex, display, (html) => setTypeset({ render, tex, display, html }), budget);
  }, [waiting, render, tex, display, budget]);

  const html = current ? current.html : (earlier ?? null);
  const fits = useFitsBudget(budget, html);
  if (html === null || !fits) return <Source tex={tex} display={display} />;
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
