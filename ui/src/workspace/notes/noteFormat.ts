// What the note view derives from a session: one item per section, the duration and time texts,
// and whether a captured text preview is collapsed.
import type { AnalysisSourceRecord, SectionKind, StoredSession } from "../../clients/sessions";
import { NO_QUESTIONS_DETECTED } from "../../shared/i18n";

export interface SectionItem {
  itemKey: string;
  kind: SectionKind | null;
  text: string;
  timestamp: string;
  responseTimestamp: string | null;
  durationMs: number | null;
  analysisSource: AnalysisSourceRecord | null;
  recordingId: string | string[] | null;
  questions: string[] | null;
}

const OPTION_LINE = /^(?:- )?[A-Z][.)] /;

/** A quiz's option list written twice in a row (blank lines between allowed) is shown once. The
 * lines are read from the first; the result says, besides the lines kept, the last line before
 * which everything was decided by whole lines only (not by the last line, which may still grow):
 * `line` is where reading may go on, `kept` how many lines were kept before it, and `looked` the
 * last line looked at to decide them. */
function withoutRepeatedOptionLines(lines: string[]): { out: string[]; line: number; kept: number; looked: number } {
  const out: string[] = [];
  const decided = { line: 0, kept: 0, looked: -1 };
  let looked = -1;
  const look = (k: number) => (looked = Math.max(looked, Math.min(k, lines.length - 1)));
  let k = 0;
  while (k < lines.length) {
    if (looked < lines.length - 1) Object.assign(decided, { line: k, kept: out.length, looked });
    look(k);
    if (!OPTION_LINE.test(lines[k])) {
      out.push(lines[k++]);
      continue;
    }
    const run: string[] = [];
    while (k < lines.length && OPTION_LINE.test(lines[k])) run.push(lines[k++]);
    look(k);
    let next = k;
    while (next < lines.length && !lines[next].trim()) next++;
    look(next);
    const again = lines.slice(next, next + run.length);
    look(next + run.length - 1);
    out.push(...run);
    if (again.length === run.length && again.every((line, j) => line === run[j])) k = next + run.length;
  }
  return { out, ...decided };
}

/** A section's text with repeated option lists shown once, kept between calls for a text that
 * grows: the lines decided earlier are not read again. */
export class SectionText {
  #text = "";
  /** Where the lines not yet decided start, and the text kept from the lines before it (when a
   * line was dropped; else it is the text up to there). */
  #at = 0;
  #kept = "";
  /** How much of the text the decided lines depend on. */
  #looked = 0;
  /** Whether the decided lines dropped any line. */
  #dropped = false;
  /** Characters of the option list that the undecided lines are, while no other line followed it:
   * until one does, nothing of it is dropped, and its new lines are all that is read. */
  #openList: number | null = null;

  read(text: string): string {
    if (text.length < this.#looked || text.slice(0, this.#looked) !== this.#text.slice(0, this.#looked)) {
      this.#at = 0;
      this.#kept = "";
      this.#looked = 0;
      this.#dropped = false;
      this.#openList = null;
    }
    this.#text = text;
    if (this.#openList !== null) {
      const added = text.slice(this.#at + this.#openList).split("\n");
      let k = 0;
      for (; k < added.length - 1 && OPTION_LINE.test(added[k]); k++) this.#openList += added[k].length + 1;
      if (k === added.length - 1) {
        this.#looked = text.length;
        return this.#dropped ? this.#kept + text.slice(this.#at) : text;
      }
      this.#openList = null;
    }
    const lines = text.slice(this.#at).split("\n");
    const { out, line, kept, looked } = withoutRepeatedOptionLines(lines);
    // The text itself when no line is dropped: a copy would cost a copy of it on every call.
    const before = this.#dropped ? this.#kept : text.slice(0, this.#at);
    const result = this.#dropped || out.length !== lines.length ? before + out.join("\n") : text;
    if (!this.#dropped && kept !== line) {
      this.#dropped = true;
      this.#kept = before;
    }
    let looking = this.#at;
    for (let k = 0; k <= looked; k++) looking += lines[k].length + 1;
    this.#looked = Math.max(this.#looked, looking);
    for (let k = 0; k < line; k++) this.#at += lines[k].length + 1;
    if (this.#dropped) for (let k = 0; k < kept; k++) this.#kept += `${out[k]}\n`;
    // Undecided: an option list that nothing followed yet, read on from its last line next time.
    const undecided = lines.slice(line, -1);
    if (undecided.length && undecided.every((option) => OPTION_LINE.test(option))) this.#openList = undecided.reduce((sum, option) => sum + option.length + 1, 0);
    return result;
  }
}

function withoutRepeatedOptions(text: string): string {
  return withoutRepeatedOptionLines(text.split("\n")).out.join("\n");
}

/** The sections of a note. With `texts`, the texts of the sections read before (by their item
 * keys), a section that grew is read only as far as it grew. */
export function sectionItems(session: Pick<StoredSession, "id" | "text"> & Partial<StoredSession>, texts?: Map<string, SectionText>): SectionItem[] {
  const starts = session.captureSessionStarts ?? [];
  const items = starts.map((start, k) => {
    const end = k + 1 < starts.length ? starts[k + 1] : session.text.length;
    const itemKey = `${session.id}:capture-${start}`;
    const raw = session.text.slice(start, end).trim();
    let text: string;
    if (texts) {
      let reader = texts.get(itemKey);
      if (!reader) texts.set(itemKey, (reader = new SectionText()));
      text = reader.read(raw);
    } else {
      text = withoutRepeatedOptions(raw);
    }
    return {
      itemKey,
      kind: session.captureSessionKinds?.[k] ?? null,
      text,
      timestamp: session.captureSessionTimestamps?.[k] ?? "",
      responseTimestamp: session.captureSessionResponseTimestamps?.[k] ?? null,
      durationMs: session.captureSessionDurationsMs?.[k] ?? null,
      analysisSource: session.captureSessionSources?.[k] ?? null,
      recordingId: session.captureSessionRecordingIds?.[k] ?? null,
      questions: session.captureSessionQuestions?.[k] ?? null,
    };
  });
  if (texts) {
    const keys = new Set(items.map((item) => item.itemKey));
    for (const key of [...texts.keys()]) if (!keys.has(key)) texts.delete(key);
  }
  return items;
}

// A listen section holding only "No questions detected" (in any interface language, whatever
// language the interface had when it was written) found nothing to answer.
const NO_QUESTIONS_TEXTS: ReadonlySet<string> = new Set(Object.values(NO_QUESTIONS_DETECTED));

export function isEmptyListenSection(item: Pick<SectionItem, "kind" | "analysisSource" | "text">): boolean {
  return (item.kind === "listen" || item.kind === "listen_demo") && !item.analysisSource && NO_QUESTIONS_TEXTS.has(item.text.trim());
}

/** A duration as its non-zero hours, minutes and seconds in the language's short unit form. */
export function formatDuration(ms: number, language: string): string {
  const total = Math.max(1, Math.round(ms / 1000));
  const parts: [number, "hour" | "minute" | "second"][] = [
    [Math.floor(total / 3600), "hour"],
    [Math.floor(total / 60) % 60, "minute"],
    [total % 60, "second"],
  ];
  return parts
    .filter(([value]) => value > 0)
    .map(([value, unit]) => new Intl.NumberFormat(language, { style: "unit", unit, unitDisplay: "short" }).format(value))
    .join(" ");
}

export const COLLAPSE_CHARACTERS = 360;
export const COLLAPSE_LINES = 4;

/** Whether a captured text preview starts collapsed. */
export function collapsesPreview(text: string): boolean {
  return text.length > COLLAPSE_CHARACTERS || text.split("\n").length > COLLAPSE_LINES;
}

export interface DateTimePreferences {
  locale: string | null;
  hour12: boolean | null;
}

function dayStart(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

/** "Today, 9:05 AM", "Yesterday, …" or the long date with the short time. */
export function formatSectionTime(iso: string, now: Date, language: string, preferences: DateTimePreferences): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  const locale = preferences.locale ?? undefined;
  const hour12 = preferences.hour12 ?? undefined;
  const time = new Intl.DateTimeFormat(locale, { timeStyle: "short", hour12 }).format(date);
  const days = Math.round((dayStart(date) - dayStart(now)) / 86_400_000);
  if (days !== 0 && days !== -1) return new Intl.DateTimeFormat(locale, { dateStyle: "long", timeStyle: "short", hour12 }).format(date);
  const word = new Intl.RelativeTimeFormat(language, { numeric: "auto" }).format(days, "day");
  return `${word.charAt(0).toLocaleUpperCase(language)}${word.slice(1)}, ${time}`;
}

/** A note that stands in for a session not yet created. */
export function isPlaceholderNoteId(id: string): boolean {
  return id === "" || id === "empty-session" || id.startsWith("voice-session-");
}
