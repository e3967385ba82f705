import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import type { ReactElement, ReactNode } from "react";

import "./controls.css";

export const TOOLTIP_DELAY_MS = 500;

export interface TooltipProps {
  label: ReactNode;
  /** Wraps at the label's line breaks instead of keeping to one line. */
  multiline?: boolean;
  side?: "top" | "bottom" | "left" | "right";
  /** The element that shows the tooltip: under a resting pointer after 500 ms, or on keyboard focus. */
  trigger: ReactElement;
}

export function Tooltip({ label, multiline = false, side = "bottom", trigger }: TooltipProps) {
  return (
    <BaseTooltip.Root>
      <BaseTooltip.Trigger delay={TOOLTIP_DELAY_MS} render={trigger} />
      <BaseTooltip.Portal>
        <BaseTooltip.Positioner className="app-tooltip-positioner" side={side} align="center" sideOffset={4} collisionPadding={8}>
          <BaseTooltip.Popup className={multiline ? "app-tooltip app-tooltip--multiline" : "app-tooltip"}>{label}</BaseTooltip.Popup>
        </BaseTooltip.Positioner>
      </BaseTooltip.Portal>
    </BaseTooltip.Root>
  );
}
