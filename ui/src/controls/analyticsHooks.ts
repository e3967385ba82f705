// Analytics for views and dialogs.
import { useCallback, useEffect, useRef } from "react";

import { trackEvent, type AnalyticsProperties } from "../shared/analytics";

/** Reports `event` each time `key` changes to a new value other than null. */
export function useViewedEvent(event: string, key: string | number | null | undefined, properties?: AnalyticsProperties): void {
  const previous = useRef<typeof key | typeof unset>(unset);
  const latest = useRef(properties);
  latest.current = properties;
  useEffect(() => {
    if (Object.is(previous.current, key)) return;
    previous.current = key;
    if (key !== null && key !== undefined) trackEvent(event, latest.current);
  }, [event, key]);
}
const unset = Symbol("unset");

/** Reports "dialog_opened" once the dialog shows; gives the function that reports its actions. */
export function useDialogAnalytics(dialog: string | null | undefined, enabled = true): (action: string) => void {
  useEffect(() => {
    if (enabled && dialog) trackEvent("dialog_opened", { dialog });
  }, [dialog, enabled]);
  return useCallback(
    (action: string) => {
      if (dialog) trackEvent("dialog_action", { dialog, action });
    },
    [dialog],
  );
}
