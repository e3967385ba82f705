// The glow around the window while Stealth is on: it fades in when Stealth turns on, stays, and
// fades out when Stealth turns off. Each phase ends with the animation of its `::after` layer.
import { useState, type AnimationEvent } from "react";

import "./focus.css";

export type GlowPhase = "hidden" | "enter" | "idle" | "exit";

/** The phase after Stealth became `stealth`. */
export function glowPhaseFor(phase: GlowPhase, stealth: boolean): GlowPhase {
  if (stealth) return phase === "hidden" || phase === "exit" ? "enter" : phase;
  return phase === "hidden" ? "hidden" : "exit";
}

export function StealthGlow({ stealth }: { stealth: boolean }) {
  const [state, setState] = useState<{ stealth: boolean; phase: GlowPhase }>(() => ({ stealth, phase: stealth ? "idle" : "hidden" }));
  // A change of Stealth moves the phase during render, not in an effect a frame later.
  let phase = state.phase;
  if (state.stealth !== stealth) {
    phase = glowPhaseFor(state.phase, stealth);
    setState({ stealth, phase });
  }
  if (phase === "hidden") return null;
  const ended = (event: AnimationEvent<HTMLDivElement>) => {
    if (event.pseudoElement !== "::after" && event.pseudoElement !== undefined && event.pseudoElement !== "") return;
    setState((current) => {
      if (current.phase === "enter") return { ...current, phase: "idle" };
      if (current.phase === "exit") return { ...current, phase: "hidden" };
      return current;
    });
  };
  return <div className="stealth-glow stealth-glow-free" data-phase={phase} aria-hidden="true" onAnimationEnd={ended} />;
}
