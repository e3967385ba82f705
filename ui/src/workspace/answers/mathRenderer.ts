// The math typesetter, loaded on the first formula. Later callers share the load in flight; a
// failed load is forgotten, so that the next call tries again.
// Its render operation gives the formula's HTML, or null for one it does not typeset.
export type RenderFormula = (tex: string, display: boolean) => string | null;

type MathModule = { renderFormula: RenderFormula };

let importModule: () => Promise<MathModule> = () => import("./katexRenderer");
let loaded: RenderFormula | null = null;
let loading: Promise<RenderFormula> | null = null;
const subscribers = new Set<() => void>();

/** The loaded render operation, or null before the typesetter has loaded. */
export function loadedMathRenderer(): RenderFormula | null {
  return loaded;
}

/** Calls `listener` once when the typesetter has loaded; returns the cancel operation. */
export function onMathRendererLoaded(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

export function loadMathRenderer(): Promise<RenderFormula> {
  if (loaded) return Promise.resolve(loaded);
  loading ??= importModule().then(
    (module) => {
      loaded = module.renderFormula;
      loading = null;
      const waiting = [...subscribers];
      subscribers.clear();
      for (const listener of waiting) listener();
      return module.renderFormula;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** Replaces the module import (tests), forgetting a loaded renderer. */
export function setMathRendererImport(load: () => Promise<MathModule>): void {
  importModule = load;
  loaded = null;
  loading = null;
  subscribers.clear();
}
