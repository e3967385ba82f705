// The launch-at-login row's state. The login item is read on mount, whenever the window gains
// focus and after a settings reset; a read applies only when no write started or ended while it
// ran: every write raises a generation counter at its start and again at its end.
import { useCallback, useEffect, useRef, useState } from "react";

import { invokeCommand, listen } from "../shared/ipc";

export interface LaunchAtLoginState {
  enabled: boolean;
  /** A read has succeeded at least once. */
  known: boolean;
  writing: boolean;
  readFailed: boolean;
  writeFailed: boolean;
}

const initial: LaunchAtLoginState = { enabled: false, known: false, writing: false, readFailed: false, writeFailed: false };

export function useLaunchAtLogin() {
  const [state, setState] = useState(initial);
  const generation = useRef(0);
  const alive = useRef(true);

  const read = useCallback(async () => {
    const seen = generation.current;
    let enabled: boolean;
    try {
      enabled = (await invokeCommand("get_launch_at_login")) === true;
    } catch {
      if (alive.current && generation.current === seen) setState((current) => ({ ...current, readFailed: true }));
      return;
    }
    if (alive.current && generation.current === seen) {
      setState((current) => ({ ...current, enabled, known: true, readFailed: false, writeFailed: false }));
    }
  }, []);

  const change = useCallback(async (enabled: boolean) => {
    generation.current += 1;
    setState((current) => ({ ...current, writing: true, writeFailed: false }));
    let result: boolean | null = null;
    try {
      result = (await invokeCommand("set_launch_at_login", { enabled })) === true;
    } catch {
      result = null;
    }
    generation.current += 1;
    if (!alive.current) return;
    setState((current) =>
      result === null ? { ...current, writing: false, writeFailed: true } : { ...current, enabled: result, writing: false, writeFailed: false },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    void read();
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    let ended = false;
    let unlisten: (() => void) | null = null;
    listen("settings-reset", () => void read()).then(
      (stop) => {
        if (ended) void stop().catch(() => {});
        else unlisten = () => void stop().catch(() => {});
      },
      () => {},
    );
    return () => {
      alive.current = false;
      ended = true;
      window.removeEventListener("focus", onFocus);
      unlisten?.();
    };
  }, [read]);

  return { ...state, change };
}
