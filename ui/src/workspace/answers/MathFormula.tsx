// A formula of an answer: the raw TeX until the typesetter has loaded, then its output.
import { useEffect, useMemo, useState } from "react";

import { loadMathRenderer, loadedMathRenderer, onMathRendererLoaded } from "./mathRenderer";

export interface MathFormulaProps {
  tex: string;
  display?: boolean;
}

export function MathFormula({ tex, display = false }: MathFormulaProps) {
  const [, setLoaded] = useState(0);
  const render = loadedMathRenderer();
  useEffect(() => {
    if (render) return;
    const cancel = onMathRendererLoaded(() => setLoaded((n) => n + 1));
    loadMathRenderer().catch((error: unknown) => console.error("Could not load math rendering", error));
    return cancel;
  }, [render]);
  const html = useMemo(() => (render ? render(tex, display) : null), [render, tex, display]);
  const className = display ? "markdown-math is-display" : "markdown-math";
  if (html === null) {
    return (
      <span className={className} dir="ltr">
        {tex}
      </span>
    );
  }
  // Typeset by the module above with trust off: text only, no links or raw markup from the answer.
  return <span className={className} dir="ltr" dangerouslySetInnerHTML={{ __html: html }} />;
}
