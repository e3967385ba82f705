// An answer rendered from its note text: blocks, inline formatting, code and math, and (with
// question formatting on) questions with their lettered choices and the AI-selected mark.
import { Check } from "lucide-react";
import { Fragment, memo, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";

import { openExternal } from "../../shared/ipc";
import { AnswerBoundary } from "./AnswerBoundary";
import { AnswerWindow, WINDOW_TEXT, WINDOWED_FROM, WindowWatch } from "./answerWindows";
import { ANSWER_TABLE_CELLS, codeText, fitTable, GrowingBlocks, quoteBlocks, type Alignment, type Block, type ListItem, type Section } from "./blocks";
import { CodeBlock } from "./CodeBlock";
import { parseInline, type InlineNode } from "./inline";
import { MathFormula, TypesetBudgetScope } from "./MathFormula";
import { optionLine, recognizeLetteredQuestion, selectedChoices, type Quiz } from "./noteFormat";

import "./answers.css";

export interface MarkdownAnswerProps {
  text: string;
  className?: string;
  formatQuestions?: boolean;
  knownQuestions?: string[] | null;
  quizzes?: Quiz[] | null;
  /** The label of the mark on choices the AI selected; without it no choice is marked. */
  aiSelectedLabel?: string | null;
  /** Placed after the last block. */
  trailing?: ReactNode;
  /** Off for streamed previews: code shows plain. */
  highlightCode?: boolean;
}

/** An address the page may hand to the desktop's browser or mail program: a well-formed http or
 * https URL with a host, or a mailto: URL, the kinds of answer link the opener opens. Other links
 * of an answer show as links and open nothing. */
export function openableUrl(url: string): string | null {
  try {
    const parsed = new URL(url);
    if (parsed.protocol === "mailto:") return parsed.href;
    return (parsed.protocol === "https:" || parsed.protocol === "http:") && parsed.hostname ? parsed.href : null;
  } catch {
    return null;
  }
}

function AnswerLink({ url, children }: { url: string; children: ReactNode }) {
  const target = openableUrl(url);
  const open = (event: MouseEvent) => {
    event.preventDefault();
    if (!target) return;
    openExternal(target).catch((error: unknown) => console.error("Could not open the link", error));
  };
  return (
    <a className="markdown-link" href={target ?? undefined} onClick={open} onAuxClick={(event) => event.preventDefault()}>
      {children}
    </a>
  );
}

function renderInline(nodes: InlineNode[]): ReactNode[] {
  return nodes.map((node, index) => {
    switch (node.type) {
      case "text":
        return <Fragment key={index}>{node.text}</Fragment>;
      case "code":
        return <code key={index}>{node.text}</code>;
      case "math":
        return <MathFormula key={index} tex={node.tex} display={node.display} />;
      case "link":
        return (
          <AnswerLink key={index} url={node.url}>
            {renderInline(node.children)}
          </AnswerLink>
        );
      case "strong":
        return <strong key={index}>{renderInline(node.children)}</strong>;
      case "emphasis":
        return <em key={index}>{renderInline(node.children)}</em>;
      case "strike":
        return <del key={index}>{renderInline(node.children)}</del>;
    }
  });
}

const Inline = ({ text }: { text: string }) => <>{renderInline(parseInline(text))}</>;

/** A line of a block that grows a line at a time while it streams (a list, a table, a paragraph of
 * many lines): rendered again only when its own text changed, so that a block of thousands of
 * lines costs what its new lines add. */
const BlockLine = memo(Inline);

/** The inner text when the line is exactly one bold span, else null. */
function boldSpanText(line: string): string | null {
  // Only a line between two bold marks is parsed (a long paragraph's lines are not, each render).
  const match = /^\*\*([\s\S]*)\*\*$/.exec(line.trim());
  if (!match) return null;
  const nodes = parseInline(line);
  return nodes.length === 1 && nodes[0].type === "strong" ? match[1] : null;
}

/** Lines past which a paragraph's direction is found here rather than by the engine: the engine
 * finds a `dir="auto"` element's direction again on every child added to it, so a paragraph of
 * thousands of lines streaming in costs it time that grows with the square of its lines. */
export const OWN_DIRECTION_LINES = 32;

const RIGHT_TO_LEFT = /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u;

/** The direction `dir="auto"` gives the paragraph of these lines: that of its first letter, outside
 * formulas (shown left to right, apart) and link addresses; left to right when it has none. */
export function paragraphDirection(lines: readonly string[]): "ltr" | "rtl" {
  for (const line of lines) {
    const text = line.replace(/\$\$[\s\S]*?\$\$|\$[^$\n]*\$|\\\([\s\S]*?\\\)|\\\[[\s\S]*?\\\]|\]\([^)]*\)/g, " ");
    const letter = /\p{L}/u.exec(text);
    if (letter) return RIGHT_TO_LEFT.test(letter[0]) ? "rtl" : "ltr";
  }
  return "ltr";
}

const ALIGN: Record<Exclude<Alignment, null>, "left" | "center" | "right"> = { left: "left", center: "center", right: "right" };

interface ListNode {
  item: ListItem;
  children: ListNode[];
}

function nestItems(items: ListItem[]): ListNode[] {
  const roots: ListNode[] = [];
  const stack: ListNode[] = [];
  for (const item of items) {
    const node = { item, children: [] };
    while (stack.length > item.depth) stack.pop();
    const parent = stack[stack.length - 1];
    (parent ? parent.children : roots).push(node);
    stack.push(node);
  }
  return roots;
}

function ItemText({ text }: { text: string }) {
  const lines = text.split("\n");
  return (
    <>
      {lines.map((line, index) => (
        <Fragment key={index}>
          {index > 0 && <br />}
          <BlockLine text={line} />
        </Fragment>
      ))}
    </>
  );
}

function NestedList({ nodes, ordered, start }: { nodes: ListNode[]; ordered: boolean; start?: number }) {
  const items = nodes.map((node, index) => (
    <li key={index}>
      <ItemText text={node.item.text} />
      {node.children.length > 0 && <NestedList nodes={node.children} ordered={node.children[0].item.ordered} />}
    </li>
  ));
  return ordered ? <ol start={start}>{items}</ol> : <ul>{items}</ul>;
}

function ChoicesList({ choices, selected, label }: { choices: string[]; selected: number[]; label: string | null }) {
  return (
    <ul className="markdown-answer-choices">
      {choices.map((choice, index) => {
        const isSelected = label !== null && selected.includes(index);
        return (
          <li key={index} className={isSelected ? "is-ai-selected-choice" : undefined}>
            <Inline text={choice} />
            {isSelected && <Check className="markdown-choice-mark" role="img" aria-label={label} size={14} />}
          </li>
        );
      })}
    </ul>
  );
}

function isLetteredList(lines: string[]): boolean {
  return lines.length >= 2 && lines.every((line, index) => line.startsWith(`${String.fromCharCode(65 + index)}. `));
}

interface RenderContext {
  formatQuestions: boolean;
  quizzes: Quiz[];
  nextQuiz: number;
  label: string | null;
  highlightCode: boolean;
  /** Table cells the answer may still show as tables. */
  tableCells: number;
  /** Quotes around the blocks. */
  quoteDepth?: number;
}

/** A block as its source text, shown in its place when it cannot be rendered. */
function blockText(block: Block): string {
  switch (block.type) {
    case "paragraph":
    case "blockquote":
      return block.lines.join("\n");
    case "table":
      return [block.header, ...block.rows].map((row) => row.join(" | ")).join("\n");
    case "math":
      return block.tex;
    case "rule":
      return "";
    case "heading":
      return block.text;
    case "list":
      return block.items.map((item) => item.text).join("\n");
    case "code":
      return codeText(block.lines);
  }
}

/** The blocks, each in its own boundary; `afterBoldQuestion` says the block before them was a bold
 * question, and the result says whether their last one is. */
function renderBlocks(blocks: Block[], context: RenderContext, afterBold = false): { nodes: ReactNode[]; afterBoldQuestion: boolean } {
  const { out, afterBoldQuestion } = renderBlockNodes(blocks, context, afterBold);
  const nodes = out.map(([block, node], index) => {
    const text = blockText(block);
    return (
      <AnswerBoundary key={index} source={text} fallback={<p className="markdown-source">{text}</p>}>
        {node}
      </AnswerBoundary>
    );
  });
  return { nodes, afterBoldQuestion };
}

function renderBlockNodes(blocks: Block[], context: RenderContext, afterBold: boolean): { out: Array<[Block, ReactNode]>; afterBoldQuestion: boolean } {
  const out: Array<[Block, ReactNode]> = [];
  let afterBoldQuestion = afterBold;
  const choices = (lines: string[], fromQuestion: boolean, key: string) => {
    const quiz = context.quizzes[context.nextQuiz] as Quiz | undefined;
    if (quiz) context.nextQuiz++;
    const marked = context.label !== null && (fromQuestion || afterBoldQuestion) ? selectedChoices(quiz, lines) : [];
    return <ChoicesList key={key} choices={lines} selected={marked} label={context.label} />;
  };
  blocks.forEach((block, index) => {
    const key = String(index);
    const wasAfterBold = afterBoldQuestion;
    afterBoldQuestion = false;
    const push = (...nodes: ReactNode[]) => void out.push([block, nodes]);
    switch (block.type) {
      case "paragraph": {
        const bold = block.lines.map(boldSpanText);
        if (context.formatQuestions && bold.every((line) => line !== null)) {
          const question = recognizeLetteredQuestion(bold.join("\n"));
          if (question) {
            push(
              <p key={key} dir="auto" className="markdown-strong-paragraph">
                <strong>
                  <Inline text={question.stem} />
                </strong>
              </p>,
              choices(question.choices, true, `${key}-choices`),
            );
            return;
          }
        }
        const strong = block.lines.length === 1 && bold[0] !== null;
        afterBoldQuestion = bold.every((line) => line !== null);
        push(
          <p key={key} dir={block.lines.length > OWN_DIRECTION_LINES ? paragraphDirection(block.lines) : "auto"} className={strong ? "markdown-strong-paragraph" : undefined}>
            {block.lines.map((line, n) => (
              <Fragment key={n}>
                {n > 0 && <br />}
                {block.lines.length > 1 ? <BlockLine text={line} /> : <Inline text={line} />}
              </Fragment>
            ))}
          </p>,
        );
        return;
      }
      case "list": {
        const lines = block.items.map((item) => item.text);
        const flat = block.items.every((item) => item.depth === 0);
        const quizLines = context.quizzes.map((quiz) => quiz.options.map(optionLine).join("\n"));
        if (context.formatQuestions && flat && (isLetteredList(lines) || quizLines.includes(lines.join("\n")))) {
          afterBoldQuestion = wasAfterBold;
          push(choices(lines, false, key));
          afterBoldQuestion = false;
          return;
        }
        push(<NestedList key={key} nodes={nestItems(block.items)} ordered={block.ordered} start={block.start} />);
        return;
      }
      case "heading": {
        const Tag = `h${block.level}` as "h1";
        push(
          <Tag key={key} className="markdown-heading" dir="auto">
            <Inline text={block.text} />
          </Tag>,
        );
        return;
      }
      case "rule":
        push(<hr key={key} className="markdown-rule" />);
        return;
      case "math":
        push(
          <div key={key} className="markdown-math-block">
            <MathFormula tex={block.tex} display />
          </div>,
        );
        return;
      case "blockquote": {
        const depth = (context.quoteDepth ?? 0) + 1;
        const inner = { ...context, formatQuestions: false, quoteDepth: depth };
        const { nodes } = renderBlocks(quoteBlocks(block.lines, depth), inner);
        context.tableCells = inner.tableCells;
        push(
          <blockquote key={key} className="markdown-quote">
            {nodes}
          </blockquote>,
        );
        return;
      }
      case "table": {
        // Past the answer's bound on table cells, the rows show as text.
        const { table, rest, cells } = fitTable(block, context.tableCells);
        context.tableCells -= cells;
        const restText = rest !== null && (
          <p key={`${key}-rest`} className="markdown-source">
            {rest}
          </p>
        );
        if (!table) {
          push(restText);
          return;
        }
        push(
          <div key={key} className="markdown-table-scroll" tabIndex={0}>
            <table className="markdown-table">
              <thead>
                <tr>
                  {table.header.map((cell, n) => (
                    <th key={n} style={table.align[n] ? { textAlign: ALIGN[table.align[n]!] } : undefined}>
                      <BlockLine text={cell} />
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {table.rows.map((row, r) => (
                  <tr key={r}>
                    {row.map((cell, n) => (
                      <td key={n} style={table.align[n] ? { textAlign: ALIGN[table.align[n]!] } : undefined}>
                        <BlockLine text={cell} />
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>,
          restText,
        );
        return;
      }
      case "code":
        push(<CodeBlock key={key} code={block.lines} language={block.language} highlight={context.highlightCode} />);
        return;
    }
  });
  return { out, afterBoldQuestion };
}

/** How much of a long answer is parsed and rendered in its first frame, and how much more in each
 * frame after it, so that a long answer (a session reopened), or one that grew by much at once,
 * shows in steps the page lays out between frames rather than holding the page until all of it is
 * laid out. A step of a usual answer makes a few thousand elements; streamed answers grow by less
 * than a step a frame. */
export const RENDER_STEP = 32 * 1024;

/** The part of `text` to render under `limit`: whole lines when there is a line break to cut at. */
function renderedPart(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const cut = text.lastIndexOf("\n", limit);
  return text.slice(0, cut > 0 ? cut : limit);
}

/** How far into the answer to render: all of a short one, and a long one a step further each frame
 * until all of it shows. A text that continues the last shows up to a step more than was shown
 * (so that a streaming answer is never cut back to a line end before what already showed, to be
 * read again); one that does not starts again from one step. */
function useRenderLimit(text: string): number {
  const [shown, setShown] = useState({ text, limit: RENDER_STEP });
  let current = shown;
  if (shown.text !== text) {
    const before = renderedPart(shown.text, shown.limit);
    const continues = text.startsWith(before);
    current = { text, limit: continues ? Math.max(shown.limit, before.length + RENDER_STEP) : RENDER_STEP };
    setShown(current);
  }
  const behind = current.limit < text.length;
  useEffect(() => {
    if (!behind) return;
    const frame = requestAnimationFrame(() => setShown((state) => ({ ...state, limit: state.limit + RENDER_STEP })));
    return () => cancelAnimationFrame(frame);
  }, [behind, current.limit]);
  return current.limit;
}

/** The known questions that change how an answer parses: those whose first line is numbered (a
 * line equal to it is that question, not a list item). Only they are handed to the parser, which
 * goes through the questions it is given for every section. */
function numberedOnly(questions: string[] | null | undefined): string[] | null {
  return questions?.filter((question) => /^[^\S\n]*\d+[.)] /.test(question)) ?? null;
}

/** What rendering a section takes from the sections before it. */
interface SectionState {
  nextQuiz: number;
  afterBoldQuestion: boolean;
  tableCells: number;
}

interface RenderedSection extends SectionState {
  section: Section;
  element: ReactNode;
  after: SectionState;
}

/** Sections are handed to React in groups of this many: a group whose sections are all the same as
 * before is passed over whole, so that a growing answer's render does not visit every section. */
const SECTION_GROUP = 64;

const SectionGroup = memo(function SectionGroup({ elements }: { elements: ReactNode[] }) {
  return elements;
});

function AnswerContent({
  text,
  formatQuestions = false,
  knownQuestions,
  quizzes,
  aiSelectedLabel,
  highlightCode = true,
}: MarkdownAnswerProps) {
  const limit = useRenderLimit(text);
  const growing = useRef<GrowingBlocks | null>(null);
  growing.current ??= new GrowingBlocks();
  const part = renderedPart(text, limit);
  const numbered = useMemo(() => numberedOnly(knownQuestions), [knownQuestions]);
  const sections = useMemo(() => growing.current!.sections(part, numbered), [part, numbered]);

  // A section renders again only when it or what comes before it changed; the others are the same
  // elements as before, which React leaves alone.
  const label = aiSelectedLabel ?? null;
  const config = useMemo(() => ({ formatQuestions, quizzes: quizzes ?? [], label, highlightCode }), [formatQuestions, quizzes, label, highlightCode]);
  const rendered = useRef<{ config: typeof config; sections: RenderedSection[]; groups: ReactNode[][] }>({ config, sections: [], groups: [] });
  if (rendered.current.config !== config) rendered.current = { config, sections: [], groups: [] };
  const cache = rendered.current.sections;
  let state = { nextQuiz: 0, afterBoldQuestion: false, tableCells: ANSWER_TABLE_CELLS };
  const elements = sections.map((section, index) => {
    const known = cache[index] as RenderedSection | undefined;
    if (known && known.section === section && known.nextQuiz === state.nextQuiz && known.afterBoldQuestion === state.afterBoldQuestion && known.tableCells === state.tableCells) {
      state = known.after;
      return known.element;
    }
    const context: RenderContext = { ...config, nextQuiz: state.nextQuiz, tableCells: state.tableCells };
    const { nodes, afterBoldQuestion } = renderBlocks(section.blocks, context, state.afterBoldQuestion);
    const entry: RenderedSection = {
      section,
      ...state,
      element: <Fragment key={index}>{nodes}</Fragment>,
      after: { nextQuiz: context.nextQuiz, afterBoldQuestion, tableCells: context.tableCells },
    };
    cache[index] = entry;
    state = entry.after;
    return entry.element;
  });
  cache.length = sections.length;
  const groups = rendered.current.groups;
  const cuts = groupCuts(sections);
  groups.length = cuts.length;
  const watch = useWindowWatch();
  return cuts.map(({ from, to, windowed }, g) => {
    const group = elements.slice(from, to);
    const known = groups[g] as ReactNode[] | undefined;
    if (!known || known.length !== group.length || group.some((element, k) => element !== known[k])) groups[g] = group;
    return windowed ? <AnswerWindow key={g} elements={groups[g]} watch={watch} open={g === cuts.length - 1} /> : <SectionGroup key={g} elements={groups[g]} />;
  });
}

/** Where the sections are cut into groups: every `SECTION_GROUP` sections, and past the answer's
 * first part also where a group's text reaches a window's, those groups being windows. A group's
 * cut depends only on the sections before it, so the groups of a growing answer stay as they were. */
function groupCuts(sections: Section[]): Array<{ from: number; to: number; windowed: boolean }> {
  const cuts: Array<{ from: number; to: number; windowed: boolean }> = [];
  let offset = 0;
  let from = 0;
  let windowed = false;
  let groupText = 0;
  sections.forEach((section, index) => {
    offset += section.text.length;
    groupText += section.text.length;
    const last = index === sections.length - 1;
    if (last || index + 1 - from === SECTION_GROUP || (windowed && groupText >= WINDOW_TEXT)) {
      cuts.push({ from, to: index + 1, windowed });
      from = index + 1;
      groupText = 0;
      windowed ||= offset >= WINDOWED_FROM;
    }
  });
  return cuts;
}

/** The watch over an answer's windows, stopped with the answer. */
function useWindowWatch(): WindowWatch {
  const [watch] = useState(() => new WindowWatch());
  useEffect(() => () => watch.stop(), [watch]);
  return watch;
}

export function MarkdownAnswer(props: MarkdownAnswerProps) {
  const { text, className, trailing } = props;
  return (
    <div className={className ? `markdown-answer ${className}` : "markdown-answer"}>
      <AnswerBoundary source={text} fallback={<p className="markdown-source">{text}</p>}>
        <TypesetBudgetScope ownBudget={false}>
          <AnswerContent {...props} />
        </TypesetBudgetScope>
      </AnswerBoundary>
      {trailing}
    </div>
  );
}
