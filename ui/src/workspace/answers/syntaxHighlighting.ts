// The syntax-highlighting module, its own chunk, imported on the first code block. Grammars are
// one module each and load once per language; regular expressions run on the JavaScript engine,
// so no WebAssembly is compiled and the page's content security policy stays as strict as it is.
import { createHighlighterCore, type GrammarState, type HighlighterCore } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";
import { bundledLanguagesInfo } from "shiki/langs";
import githubDark from "shiki/themes/github-dark.mjs";
import githubLight from "shiki/themes/github-light.mjs";

export interface HighlightToken {
  content: string;
  offset: number;
  htmlStyle?: Record<string, string>;
}

export interface CodeHighlighter {
  /** The language's display name. */
  name: string;
  /** Styles of the code container (background and foreground of both themes). */
  containerStyle: Record<string, string>;
  tokenize(code: string): HighlightToken[][];
  /** Token lines of a piece of code that follows the piece whose `state` is given (none: the
   * start of the code), and the state after it. */
  tokenizePiece?(code: string, state: unknown): { lines: HighlightToken[][]; state: unknown };
}

/** Lines longer than this are not tokenized (they show in one token of the text colour). */
export const MAX_TOKENIZED_LINE = 2000;

let core: Promise<HighlighterCore> | null = null;

function highlighterCore(): Promise<HighlighterCore> {
  core ??= createHighlighterCore({
    themes: [githubLight, githubDark],
    langs: [],
    engine: createJavaScriptRegexEngine({ forgiving: true }),
  });
  return core;
}

function styleObject(style: string | undefined): Record<string, string> {
  const result: Record<string, string> = {};
  for (const declaration of (style ?? "").split(";")) {
    const at = declaration.indexOf(":");
    if (at > 0) result[declaration.slice(0, at).trim()] = declaration.slice(at + 1).trim();
  }
  return result;
}

/** The highlighter of a language (lowercase id or alias), or null when no grammar knows it. */
export async function loadCodeHighlighter(language: string): Promise<CodeHighlighter | null> {
  const info = bundledLanguagesInfo.find((entry) => entry.id === language || entry.aliases?.includes(language));
  if (!info) return null;
  const highlighter = await highlighterCore();
  if (!highlighter.getLoadedLanguages().includes(info.id)) await highlighter.loadLanguage(info.import);
  const themes = { light: "github-light", dark: "github-dark" };
  const probe = highlighter.codeToTokens("", { lang: info.id, themes });
  const tokenizePiece = (code: string, state: unknown) => {
    const result = highlighter.codeToTokens(code, {
      lang: info.id,
      themes,
      tokenizeMaxLineLength: MAX_TOKENIZED_LINE,
      grammarState: state as GrammarState | undefined,
    });
    const lines = result.tokens.map((line) => line.map((token) => ({ content: token.content, offset: token.offset, htmlStyle: token.htmlStyle })));
    return { lines, state: result.grammarState };
  };
  return {
    name: info.name,
    containerStyle: styleObject(`color:${probe.fg};background-color:${probe.bg}`),
    tokenize: (code) => tokenizePiece(code, undefined).lines,
    tokenizePiece,
  };
}
