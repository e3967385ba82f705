// The footer's Listen button: "Listen" while idle, "Starting Listen…" until the session's time
// limit is known, then the level meter and the countdown to the limit.
import { Mic } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { listen } from "../../shared/ipc";
import { BAR_PITCH_PX, BAR_WIDTH_PX, barCount, barHeight, formatRemaining, LevelTimeline } from "./levelMeter";

export interface ListenButtonProps {
  engaged: boolean;
  disabled: boolean;
  deadline: number | null;
  sessionId: string | null;
  /** The translated Listen failure, shown as the tooltip. */
  errorText: string | null;
  shortcutLabel: string | null;
  onToggle: () => void;
  now?: () => number;
}

export function ListenButton(props: ListenButtonProps) {
  const { t } = useTranslation();
  const { engaged, deadline } = props;
  const base = props.errorText || (engaged ? t("rezadovi.voice.stopTooltip") : t("rezadovi.voice.startTooltip"));
  const tooltip = props.shortcutLabel ? `${base} (${props.shortcutLabel})` : base;
  return (
    <button
      type="button"
      className={engaged ? "workspace-mode-button workspace-listen-button is-active" : "workspace-mode-button workspace-listen-button"}
      aria-label={engaged ? t("rezadovi.voice.stopLabel") : t("rezadovi.voice.startLabel")}
      aria-pressed={engaged}
      title={tooltip}
      disabled={!engaged && props.disabled}
      onClick={props.onToggle}
    >
      {engaged && deadline !== null ? (
        <>
          <LevelMeter sessionId={props.sessionId} />
          <ListenCountdown deadline={deadline} now={props.now} />
        </>
      ) : (
        <>
          <Mic size={14} aria-hidden="true" />
          {engaged ? t("rezadovi.voice.starting") : t("notes.modes.listen")}
        </>
      )}
    </button>
  );
}

/** Minutes and seconds to the session limit, refreshed every second and when the window gets focus. */
export function ListenCountdown({ deadline, now = Date.now }: { deadline: number; now?: () => number }) {
  const { t } = useTranslation();
  const [, setTick] = useState(0);
  useEffect(() => {
    const refresh = () => setTick((tick) => tick + 1);
    const timer = setInterval(refresh, 1000);
    window.addEventListener("focus", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, []);
  return (
    <span className="workspace-listen-countdown" role="timer" aria-label={t("rezadovi.voice.timeRemaining")}>
      {formatRemaining(deadline, now())}
    </span>
  );
}

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** The scrolling level bars of the running session, drawn in the canvas's own CSS colour. */
export function LevelMeter({ sessionId }: { sessionId: string | null }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const element = canvas.current;
    const context = element?.getContext?.("2d") ?? null;
    if (!element || !context) return;
    const timeline = new LevelTimeline(barCount(element.clientWidth || element.width));
    let frame: number | null = null;
    const draw = (now: number) => {
      frame = null;
      const width = element.clientWidth || element.width;
      const height = element.clientHeight || element.height;
      const ratio = window.devicePixelRatio || 1;
      if (element.width !== Math.round(width * ratio)) element.width = Math.round(width * ratio);
      if (element.height !== Math.round(height * ratio)) element.height = Math.round(height * ratio);
      timeline.resize(barCount(width));
      timeline.advance(now);
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.clearRect(0, 0, width, height);
      context.fillStyle = getComputedStyle(element).color;
      const offset = timeline.scrollOffset(now, prefersReducedMotion());
      const bars = timeline.bars;
      bars.forEach((value, index) => {
        const x = width - (bars.length - index) * BAR_PITCH_PX + BAR_PITCH_PX - offset;
        const barPx = barHeight(value, height);
        context.fillRect(x, (height - barPx) / 2, BAR_WIDTH_PX, barPx);
      });
      if (timeline.silent) timeline.pause();
      else frame = requestAnimationFrame(draw);
    };
    const wake = () => {
      if (frame === null) frame = requestAnimationFrame(draw);
    };
    const unlisten = listen("voice-audio-level", ({ payload }) => {
      if (!payload || (sessionId !== null && payload.sessionId !== sessionId) || typeof payload.level !== "number") return;
      timeline.note(payload.level);
      wake();
    });
    wake();
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, [sessionId]);
  return <canvas ref={canvas} className="workspace-listen-waveform" aria-hidden="true" />;
}
