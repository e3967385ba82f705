// The system's date and time preferences for the note's times, read at mount, on window focus, on a
// language change and when the page becomes visible; while visible, a check every minute notices a
// new day or time zone and writes the times again.
import { useEffect, useState } from "react";

import type { DateTimePreferences as SystemDateTimePreferences } from "../../shared/commands";
import { invokeCommand } from "../../shared/ipc";
import type { DateTimePreferences } from "./noteFormat";

export const DAY_CHECK_MS = 60_000;

export interface DateTimeState {
  preferences: DateTimePreferences;
  /** Changes when the times must be written again (another day or time zone). */
  now: Date;
}

function dayAndZone(date: Date): string {
  return `${date.toDateString()}|${date.getTimezoneOffset()}|${Intl.DateTimeFormat().resolvedOptions().timeZone}`;
}

const readFromSystem = () => invokeCommand("system_date_time_preferences");

export function useDateTimePreferences(language: string, read: () => Promise<SystemDateTimePreferences | null> = readFromSystem): DateTimeState {
  const [state, setState] = useState<DateTimeState>(() => ({ preferences: { locale: null, hour12: null }, now: new Date() }));

  useEffect(() => {
    let ended = false;
    let latest = 0;
    const refresh = () => {
      const request = ++latest;
      read().then(
        (reply) => {
          if (ended || request !== latest) return;
          const locale: unknown = reply?.locale;
          const hour12: unknown = reply?.hour12;
          setState({ preferences: { locale: typeof locale === "string" && locale ? locale : null, hour12: typeof hour12 === "boolean" ? hour12 : null }, now: new Date() });
        },
        (error) => console.error("Could not read system date/time preferences", error),
      );
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") refresh();
    };
    refresh();
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", onVisibility);
    let seen = dayAndZone(new Date());
    const check = setInterval(() => {
      if (document.visibilityState !== "visible") return;
      const now = new Date();
      const current = dayAndZone(now);
      if (current === seen) return;
      seen = current;
      setState((previous) => ({ ...previous, now }));
    }, DAY_CHECK_MS);
    return () => {
      ended = true;
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", onVisibility);
      clearInterval(check);
    };
  }, [language, read]);

  return state;
}
