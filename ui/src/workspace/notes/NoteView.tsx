// The note view: the displayed note as an editable text, or, for a note made of answers, one block
// per section with its answers, copy and regenerate buttons, time and duration; below it the
// pending capture, the Listen status and the analysis status. While answers stream in it follows
// them (scrollFollow.ts) until the user scrolls. An answer written into the note without having
// streamed into view is revealed with a short animation, its meta line held back until it ends.
import { ArrowDown, Copy, RefreshCw } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";

import type { StoredSession } from "../../clients/sessions";
import { MarkdownAnswer } from "../answers/MarkdownAnswer";
import { TypesetBudgetScope } from "../answers/MathFormula";
import type { AnswerBlock, Quiz, Task } from "../answers/noteFormat";
import { MoreTasks, useShownTasks } from "./taskBound";
import { SectionTasks } from "./taskScan";
import {
  collapsesPreview,
  formatDuration,
  formatSectionTime,
  isEmptyListenSection,
  sectionItems,
  SectionText,
  type DateTimePreferences,
  type SectionItem,
} from "./noteFormat";
import { useWorkspaceState } from "../workspaceState";
import { followStep, followTarget, idleFollow, isUserScrollKey, nextFollow, showsScrollToBottom, spacerHeight, type FollowEvent, type FollowState } from "./scrollFollow";
import "./notes.css";

export const COPIED_MS = 1600;

export interface PendingCapture {
  kind: "select" | "screen";
  previewText: string;
  previewTasks: Task[];
}

export interface NoteViewProps {
  note: Pick<StoredSession, "id" | "text"> & Partial<StoredSession>;
  language: string;
  dateTime?: DateTimePreferences;
  now?: () => Date;
  onTextChange: (text: string) => void;
  onCopy: (text: string, key: string) => Promise<void>;
  onRegenerate?: (sectionIndex: number, answerIndex?: number) => void;
  copiedKey?: string | null;
  regenerating?: { sectionIndex: number; answerIndex: number | null } | null;
  canRegenerate?: boolean;
  busy?: boolean;
  /** The status line under a running capture: waiting for a slot, analyzing, or the capture's own
   * title while it captures. */
  analysisStatus?: "waiting" | "analyzing" | "select" | "screen" | null;
  pendingCapture?: PendingCapture | null;
  listenStatus?: ReactNode;
  listenError?: boolean;
  extra?: ReactNode;
  /** Whether the page asks for reduced motion; the workspace's state knows by default. */
  reducedMotion?: boolean;
  /** Advanced each time an answer is written into the read-only note. */
  answerRevision?: number;
  /** An answer is streaming into view inside the note itself (Listen's answer progress). The pending
   * capture's streamed preview counts without it. */
  answerStreaming?: boolean;
}

const MODE_KEYS: Record<string, string> = { listen: "notes.modes.listen", listen_demo: "notes.modes.listenDemo", select: "notes.modes.select", screen: "notes.modes.capture" };

export function NoteView(props: NoteViewProps) {
  const { t } = useTranslation();
  const { note } = props;
  // The sections' texts are kept between renders, so that a section streaming in is read only as far as it grew.
  const sectionTexts = useRef<Map<string, SectionText>>(null);
  sectionTexts.current ??= new Map();
  const items = sectionItems(note, sectionTexts.current);
  const hasSections = items.length > 0;
  const flowShown = !!props.pendingCapture || !!props.listenStatus;
  const pageReducedMotion = useWorkspaceState((facts) => facts.reducedMotion);
  const scroller = useScrollFollow(note.id, flowShown, props.regenerating != null, props.reducedMotion ?? pageReducedMotion);
  const previewStreamed = (props.pendingCapture?.previewTasks.length ?? 0) > 0;
  const revealing = useAnswerReveal(props.answerRevision ?? 0, (props.answerStreaming ?? false) || previewStreamed, scroller.content);

  const badge = (kind: string | null) => <span className="workspace-note-mode-badge">{kind && MODE_KEYS[kind] ? t(MODE_KEYS[kind]) : `${t("notes.modes.select")} / ${t("notes.modes.capture")}`}</span>;
  const sectionQuizzes = (index: number) => note.captureSessionQuizzes?.[index] ?? null;

  // A Listen answer streaming into view (the last one of the last section) or being answered again.
  const listenAnswerClass = (index: number, answerIndex: number, count: number) => {
    const streaming = props.answerStreaming && index === items.length - 1 && answerIndex === count - 1;
    const regenerating = props.regenerating?.sectionIndex === index && props.regenerating.answerIndex === answerIndex;
    return ["workspace-listen-answer", streaming && "is-streaming", regenerating && "is-regenerating-answer"].filter(Boolean).join(" ");
  };

  const renderSection = (item: SectionItem, index: number) => {
    const empty = isEmptyListenSection(item);
    const regeneratingSection = props.regenerating?.sectionIndex === index && props.regenerating.answerIndex === null;
    const regenerable = props.canRegenerate && !empty && /^\*\*.+\*\*$/m.test(item.text);
    const isListen = item.kind === "listen" || item.kind === "listen_demo";
    const revealingAnswer = revealing && index === items.length - 1;
    const classes = [
      "workspace-note-capture-session",
      revealingAnswer && "is-answer-revealing",
      item.kind === "listen" && "is-listen-session",
      regeneratingSection && "is-regenerating-answer",
    ];
    const time = item.responseTimestamp || item.timestamp;
    return (
      <section key={item.itemKey} className={classes.filter(Boolean).join(" ")}>
        <header>{badge(item.kind)}</header>
        {empty ? (
          <p>{t("rezadovi.voice.noQuestionsDetected")}</p>
        ) : isListen ? (
          <SectionAnswers
            answerKey={item.itemKey}
            text={item.text}
            questions={item.questions}
            render={(block, answerIndex, count, knownQuestions) => (
            <div key={block.start} className={listenAnswerClass(index, answerIndex, count)} data-listen-answer={answerIndex}>
              <MarkdownAnswer text={block.text} formatQuestions knownQuestions={knownQuestions} quizzes={sectionQuizzes(index)} aiSelectedLabel={t("notes.answerSelected")} />
              {block.answer ? (
                <div className="workspace-listen-answer-actions">
                  <CopyButton label={t("notes.copyQuestionAndAnswer")} copied={props.copiedKey === `${item.itemKey}:${answerIndex}`} onCopy={() => props.onCopy(block.text, `${item.itemKey}:${answerIndex}`)} />
                  {regenerable ? <RegenerateButton {...props} index={index} answerIndex={answerIndex} /> : null}
                </div>
              ) : null}
            </div>
            )}
          />
        ) : (
          <TaskBoundAnswer
            answerKey={item.itemKey}
            text={item.text}
            questions={item.questions}
            quizzes={sectionQuizzes(index)}
            aiSelectedLabel={regeneratingSection ? null : t("notes.answerSelected")}
          />
        )}
        {empty ? null : (
          <div className={revealingAnswer ? "workspace-note-response-meta is-concealed" : "workspace-note-response-meta"} inert={revealingAnswer}>
            {!isListen ? (
              <>
                <CopyButton label={t("notes.copyPrompterText")} copied={props.copiedKey === item.itemKey} onCopy={() => props.onCopy(item.text, item.itemKey)} />
                {regenerable ? <RegenerateButton {...props} index={index} /> : null}
              </>
            ) : null}
            {time ? <time dateTime={time}>{formatSectionTime(time, props.now?.() ?? new Date(), props.language, props.dateTime ?? { locale: null, hour12: null })}</time> : null}
            {item.durationMs !== null ? <span>{`· ${formatDuration(item.durationMs, props.language)}`}</span> : null}
          </div>
        )}
      </section>
    );
  };

  const hideEmptyReadOnly = note.readOnly && !note.text && flowShown;
  return (
    <div className="workspace-note-scroll" ref={scroller.area} {...scroller.handlers}>
      <div className="workspace-note-content" ref={scroller.content}>
        {note.readOnly && hasSections ? (
          <div className="workspace-note-document-view" aria-label={t("notes.noteText")}>
            {items.map(renderSection)}
          </div>
        ) : hideEmptyReadOnly ? null : (
          <EditableNote {...props} />
        )}
        {props.pendingCapture ? <PendingCaptureBlock capture={props.pendingCapture} divider={!!note.text} badge={badge(props.pendingCapture.kind)} /> : null}
        {props.listenStatus ? (
          <p className={props.listenError ? "workspace-note-listening-status is-error" : "workspace-note-listening-status"} role={props.listenError ? "alert" : "status"}>
            {props.listenStatus}
          </p>
        ) : props.analysisStatus ? (
          <p className="workspace-note-analysis-status" role="status">
            {analysisStatusText(props.analysisStatus, t)}
          </p>
        ) : null}
        {props.extra}
        <div className="workspace-note-answer-spacer" ref={scroller.spacer} />
      </div>
      {scroller.showBottomButton ? (
        <button type="button" className="workspace-scroll-to-bottom" aria-label={t("notes.scrollToBottom")} onClick={scroller.scrollToBottom}>
          <ArrowDown size={16} aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );
}

/** The first tasks of a list, each rendered by `render`, and the line saying how many are not shown. */
function ShownTasks<T>({ answerKey, tasks, render }: { answerKey: string; tasks: T[]; render: (task: T, index: number, tasks: T[]) => ReactNode }) {
  const [shown, showMore] = useShownTasks(answerKey);
  return (
    <>
      {tasks.slice(0, shown).map((task, index) => render(task, index, tasks))}
      <MoreTasks hidden={tasks.length - shown} onShowMore={showMore} />
    </>
  );
}

/** The tasks of a section, read as far as the section grew since the last render. */
function useSectionTasks(answerKey: string): SectionTasks {
  const tasks = useRef<{ answerKey: string; tasks: SectionTasks }>(null);
  if (tasks.current?.answerKey !== answerKey) tasks.current = { answerKey, tasks: new SectionTasks() };
  return tasks.current.tasks;
}

/** The first answers of a section, each rendered by `render` (with the count of all of them and the
 * known questions of those shown), and the line saying how many are not shown. */
function SectionAnswers(props: {
  answerKey: string;
  text: string;
  questions: string[] | null;
  render: (block: AnswerBlock, index: number, count: number, knownQuestions: string[] | null) => ReactNode;
}) {
  const [shown, showMore] = useShownTasks(props.answerKey);
  const sectionTasks = useSectionTasks(props.answerKey);
  const { questions } = props;
  const { tasks, hidden } = sectionTasks.tasks(props.text, questions, shown);
  const knownQuestions = useMemo(() => (questions && questions.length > shown ? questions.slice(0, shown) : questions), [questions, shown]);
  return (
    <>
      {tasks.map((task, index) => props.render(task, index, tasks.length + hidden, knownQuestions))}
      <MoreTasks hidden={hidden} onShowMore={showMore} />
    </>
  );
}

/** A note document of tasks, its first tasks rendered and the line saying how many are not shown. */
function TaskBoundAnswer(props: { answerKey: string; text: string; questions: string[] | null; quizzes: Quiz[] | null; aiSelectedLabel: string | null }) {
  const [shown, showMore] = useShownTasks(props.answerKey);
  const sectionTasks = useSectionTasks(props.answerKey);
  const { text, questions } = props;
  const part = useMemo(() => sectionTasks.shownText(text, questions, shown), [sectionTasks, text, questions, shown]);
  // The part shown holds no more than the first questions shown, also while the later ones are still to come.
  const knownQuestions = useMemo(() => (questions && questions.length > shown ? questions.slice(0, shown) : questions), [questions, shown]);
  return (
    <>
      <MarkdownAnswer text={part.text} formatQuestions knownQuestions={knownQuestions} quizzes={props.quizzes} aiSelectedLabel={props.aiSelectedLabel} />
      <MoreTasks hidden={part.hidden} onShowMore={showMore} />
    </>
  );
}

function EditableNote(props: NoteViewProps) {
  const { t } = useTranslation();
  const { note } = props;
  const [editing, setEditing] = useState(false);
  const editor = useRef<HTMLTextAreaElement>(null);
  const formatted = /^\*\*/m.test(note.text) && !editing;
  useLayoutEffect(() => {
    const area = editor.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = `${area.scrollHeight}px`;
  });
  const open = () => {
    setEditing(true);
    requestAnimationFrame(() => editor.current?.focus());
  };
  return (
    <>
      {formatted ? (
        <div
          role="button"
          tabIndex={0}
          aria-label={t("notes.noteText")}
          className="workspace-note-formatted"
          onClick={open}
          onKeyDown={(event) => {
            if (event.key === "Enter" || event.key === " ") {
              event.preventDefault();
              open();
            }
          }}
        >
          <MarkdownAnswer text={note.text} formatQuestions />
        </div>
      ) : (
        <textarea
          ref={editor}
          className="workspace-note-editor"
          aria-label={t("notes.noteText")}
          spellCheck
          dir="auto"
          rows={1}
          readOnly={!!note.readOnly}
          value={note.text}
          onChange={(event) => props.onTextChange(event.target.value)}
          onBlur={() => setEditing(false)}
        />
      )}
      {note.text ? (
        <CopyButton label={t("notes.copyPrompterText")} copied={props.copiedKey === `${note.id}:note`} onCopy={() => props.onCopy(note.text, `${note.id}:note`)} />
      ) : null}
    </>
  );
}

const ANALYSIS_STATUS_KEYS = { waiting: "notes.waiting", analyzing: "notes.analyzing", select: "notes.captureTitle", screen: "notes.screenCaptureTitle" } as const;

function analysisStatusText(status: keyof typeof ANALYSIS_STATUS_KEYS, t: (key: string) => string): string {
  const text = t(ANALYSIS_STATUS_KEYS[status]);
  return status === "select" || status === "screen" ? `${text}…` : text;
}

function PendingCaptureBlock({ capture, divider, badge }: { capture: PendingCapture; divider: boolean; badge: ReactNode }) {
  return (
    <div className="workspace-note-pending-capture">
      {divider ? <hr /> : null}
      {badge}
      {capture.previewTasks.length ? (
        // The tasks are one answer: they share its typesetting budget.
        <TypesetBudgetScope>
          <ShownTasks
            answerKey={capture.kind}
            tasks={capture.previewTasks}
            render={(task, k) => <MarkdownAnswer key={k} text={`**${task.question || task.title}**\n\n${task.answer}`} highlightCode={false} />}
          />
        </TypesetBudgetScope>
      ) : capture.previewText ? (
        <CapturedText text={capture.previewText} />
      ) : null}
    </div>
  );
}

/** The recognized text of a capture, collapsed when long. */
export function CapturedText({ text }: { text: string }) {
  const { t } = useTranslation();
  const long = collapsesPreview(text);
  const [expanded, setExpanded] = useState(false);
  const collapsed = long && !expanded;
  return (
    <div className="workspace-captured-text">
      <p className={collapsed ? "is-collapsed" : undefined}>{text}</p>
      {long ? (
        <button type="button" className="workspace-captured-text-toggle" onClick={() => setExpanded(!expanded)}>
          {t(expanded ? "notes.collapseText" : "notes.showFullText")}
        </button>
      ) : null}
    </div>
  );
}

function CopyButton({ label, copied, onCopy }: { label: string; copied: boolean; onCopy: () => Promise<void> }) {
  const { t } = useTranslation();
  return (
    <button type="button" className="workspace-note-copy" aria-label={copied ? t("notes.copied") : label} onClick={() => void onCopy().catch(() => {})}>
      <Copy size={14} aria-hidden="true" />
    </button>
  );
}

function RegenerateButton(props: NoteViewProps & { index: number; answerIndex?: number }) {
  const { t } = useTranslation();
  const running = props.regenerating?.sectionIndex === props.index && (props.regenerating.answerIndex ?? undefined) === props.answerIndex;
  const disabled = !!props.regenerating || !!props.busy || (props.answerIndex === undefined && !!props.listenStatus);
  return (
    <button
      type="button"
      className={running ? "workspace-note-regenerate is-spinning" : "workspace-note-regenerate"}
      aria-label={t(running ? "notes.regenerating" : "notes.regenerate")}
      aria-busy={running || undefined}
      disabled={disabled}
      onClick={() => props.onRegenerate?.(props.index, props.answerIndex)}
    >
      <RefreshCw size={14} aria-hidden="true" />
    </button>
  );
}

/** Copies through the clipboard, or through a hidden text area when the clipboard refuses. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Fall back to the page's copy command.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  const copied = document.execCommand?.("copy") ?? false;
  area.remove();
  if (!copied) {
    const error = new Error("Could not copy prompter text");
    console.error("Could not copy prompter text", error);
    throw error;
  }
}

// ---- Revealing a new answer

/** Whether the last section is revealing a new answer: from an increase of the revision, when that
 * answer did not stream into view, until the animations of the section's document children finish. */
function useAnswerReveal(revision: number, streaming: boolean, content: RefObject<HTMLDivElement | null>): boolean {
  // Whether an answer streamed into view since the last revision: the answer then written is
  // already on screen and has nothing to reveal.
  const [seen, setSeen] = useState({ revision, streamed: streaming, revealing: false });
  let current = seen;
  if (revision !== seen.revision) {
    current = { revision, streamed: false, revealing: revision > seen.revision && !(seen.streamed || streaming) };
    setSeen(current);
  } else if (streaming && !seen.streamed) {
    current = { ...seen, streamed: true };
    setSeen(current);
  }
  const { revealing } = current;

  useLayoutEffect(() => {
    if (!revealing) return;
    const sections = content.current?.querySelectorAll(".workspace-note-capture-session");
    const last = sections?.[sections.length - 1];
    const blocks = last ? [...last.querySelectorAll(".markdown-answer > *")] : [];
    // Without animations (reduced motion, or an engine without them) the reveal ends at once. Only
    // animations that end count: an endless one (a regeneration's pulse) would hold the meta line back for good.
    const running = blocks.flatMap((block) => block.getAnimations?.() ?? []).filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity);
    const end = () => setSeen((state) => (state.revision === revision ? { ...state, revealing: false } : state));
    if (!running.length) {
      end();
      return;
    }
    let live = true;
    // A cancelled animation (its block replaced) rejects; the reveal ends with it all the same.
    void Promise.all(running.map((animation) => animation.finished.catch(() => undefined))).then(() => {
      if (live) end();
    });
    return () => {
      live = false;
    };
  }, [revealing, revision, content]);
  return revealing;
}

// ---- Following the answers

function useScrollFollow(noteId: string, flowShown: boolean, regenerating: boolean, reducedMotion: boolean) {
  const area = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const spacer = useRef<HTMLDivElement>(null);
  const state = useRef<FollowState>(idleFollow);
  const rerunLayout = useRef<() => void>(() => {});
  const lastNote = useRef(noteId);
  const [showBottomButton, setShowBottomButton] = useState(false);
  const send = (event: FollowEvent) => {
    state.current = nextFollow(state.current, event);
  };

  if (lastNote.current !== noteId) {
    send({ type: "noteSwitched", from: lastNote.current, to: noteId });
    lastNote.current = noteId;
  }
  useEffect(() => {
    if (regenerating) send({ type: "regenerationStarted" });
  }, [regenerating]);
  useEffect(() => {
    if (flowShown) send({ type: "flowShown" });
  }, [flowShown, noteId]);

  useEffect(() => {
    const scroll = area.current;
    const body = content.current;
    if (!scroll || !body) return;
    let frame = 0;
    const anchorTop = (): number | null => {
      const sections = body.querySelectorAll<HTMLElement>(".workspace-note-capture-session, .workspace-note-pending-capture");
      const last = sections[sections.length - 1];
      if (!last) return null;
      const answers = last.querySelectorAll<HTMLElement>(".workspace-listen-answer");
      const anchor = answers.length ? answers[answers.length - 1] : last;
      return anchor.offsetTop;
    };
    const layout = () => {
      const anchor = anchorTop();
      const gap = spacer.current;
      if (gap && anchor !== null) {
        const padding = parseFloat(getComputedStyle(body).paddingBottom) || 0;
        gap.style.height = `${spacerHeight(anchor, scroll.clientHeight, gap.offsetTop, padding)}px`;
      }
      setShowBottomButton(showsScrollToBottom(scroll.scrollHeight, scroll.scrollTop, scroll.clientHeight));
      if (!state.current.following) return;
      const bottom = Math.max(0, scroll.scrollHeight - scroll.clientHeight);
      const target = followTarget(bottom, anchor, state.current.toBottom);
      cancelAnimationFrame(frame);
      const step = () => {
        if (!state.current.following) return;
        const next = followStep(scroll.scrollTop, target, reducedMotion);
        scroll.scrollTop = next;
        if (next !== target) frame = requestAnimationFrame(step);
      };
      step();
    };
    // One observer for the note: a change of the note's size or of the area's lays the answers out again.
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(layout);
    observer?.observe(scroll);
    observer?.observe(body);
    rerunLayout.current = layout;
    layout();
    return () => {
      rerunLayout.current = () => {};
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, [noteId, reducedMotion]);
  // A follow event changes no size, and still moves the view.
  useEffect(() => rerunLayout.current(), [flowShown, regenerating]);

  const userScrolled = () => send({ type: "userScrolled" });
  return {
    area,
    content,
    spacer,
    showBottomButton,
    handlers: {
      onWheel: userScrolled,
      onTouchMove: userScrolled,
      onPointerDown: (event: PointerEvent) => {
        if (event.target === event.currentTarget) userScrolled();
      },
      onKeyDown: (event: KeyboardEvent) => {
        if (isUserScrollKey(event.key, event.target as Element)) userScrolled();
      },
      onScroll: () => {
        const scroll = area.current;
        if (scroll) setShowBottomButton(showsScrollToBottom(scroll.scrollHeight, scroll.scrollTop, scroll.clientHeight));
      },
    },
    scrollToBottom: () => {
      send({ type: "scrollToBottom" });
      const scroll = area.current;
      if (!scroll || state.current.following) return;
      scroll.scrollTo({ top: scroll.scrollHeight, behavior: reducedMotion ? "auto" : "smooth" });
    },
  };
}
