// The permission setup: the states of the screen-capture and system-audio permissions as the
// program reports them, read while active and on every window focus, and the requests for them.
// Only the latest read may change the state; a second request while one runs is ignored.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { Permission, PermissionReply } from "../shared/commands";
import { errorMessage } from "../shared/failures";
import { invokeCommand } from "../shared/ipc";
import { toastMessageFromError } from "../controls/modeToast";

export type PermissionName = Permission;
export interface PermissionStates {
  screen: string;
  systemAudio: string;
}

/** The rows' order. */
export const PERMISSION_ORDER: readonly PermissionName[] = ["systemAudio", "screen"];

/** Whether a permission's state lets its feature run. System audio has no readable state after
 * the request, so a request counts. */
export function permissionGiven(permission: PermissionName, state: string | undefined): boolean {
  if (state === "granted" || state === "notRequired") return true;
  return permission === "systemAudio" && state === "requested";
}

export function permissionsGiven(states: PermissionStates | null): boolean {
  return !!states && permissionGiven("screen", states.screen) && permissionGiven("systemAudio", states.systemAudio);
}

/** Whether the system has settings panes for the permissions: only on macOS. */
export function hasSystemSettings(): boolean {
  return typeof navigator !== "undefined" && /Mac/i.test(navigator.platform || navigator.userAgent);
}

export interface PermissionSetup {
  permissions: PermissionStates | null;
  checkingPermissions: boolean;
  permissionsReady: boolean;
  busy: PermissionName | null;
  error: string | null;
  request: (permission: PermissionName, openSettings: boolean) => Promise<void>;
  systemSettings: boolean;
  /** Reads the states again. */
  read: () => Promise<PermissionStates | null>;
}

function asStates(reply: PermissionReply | null): PermissionStates {
  const state = (value: unknown) => (typeof value === "string" ? value : "unknown");
  return { screen: state(reply?.screen), systemAudio: state(reply?.systemAudio) };
}

export function usePermissionSetup(active: boolean, systemSettings: boolean = hasSystemSettings()): PermissionSetup {
  const { t } = useTranslation();
  const [permissions, setPermissions] = useState<PermissionStates | null>(null);
  const [checking, setChecking] = useState(false);
  const [busy, setBusy] = useState<PermissionName | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [requestError, setRequestError] = useState<string | null>(null);
  const reads = useRef(0);
  const requesting = useRef(false);
  const screenRequested = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const read = useCallback(async (): Promise<PermissionStates | null> => {
    const number = ++reads.current;
    setChecking(true);
    try {
      let states = asStates(await invokeCommand("onboarding_permissions"));
      // macOS shows its prompt once; after that an unknown state means only the settings pane is left.
      if (systemSettings && screenRequested.current && states.screen === "unknown") states = { ...states, screen: "settingsRequired" };
      if (!live.current || number !== reads.current) return states;
      setPermissions(states);
      setReadError(null);
      if (permissionsGiven(states)) setRequestError(null);
      return states;
    } catch (failure) {
      if (live.current && number === reads.current) setReadError(toastMessageFromError(failure, ""));
      throw failure;
    } finally {
      if (live.current && number === reads.current) setChecking(false);
    }
  }, [systemSettings]);

  const request = useCallback(
    async (permission: PermissionName, openSettings: boolean) => {
      if (requesting.current) return;
      requesting.current = true;
      setBusy(permission);
      setRequestError(null);
      try {
        if (openSettings) {
          await invokeCommand("onboarding_open_permission", { permission });
        } else {
          if (permission === "screen") screenRequested.current = true;
          await invokeCommand("onboarding_request_permission", { permission });
        }
        const states = await read();
        if (systemSettings && !openSettings && permission === "screen" && (states?.screen === "settingsRequired" || states?.screen === "denied")) {
          await invokeCommand("onboarding_open_permission", { permission: "screen" });
        }
      } catch (failure) {
        if (live.current) setRequestError(toastMessageFromError(failure, ""));
      } finally {
        requesting.current = false;
        if (live.current) setBusy(null);
      }
    },
    [read, systemSettings],
  );

  useEffect(() => {
    if (!active) return;
    const refresh = () => void read().catch(() => {});
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [active, read]);

  const failure = requestError ?? readError;
  return {
    permissions,
    checkingPermissions: checking,
    permissionsReady: !checking && permissionsGiven(permissions),
    busy,
    error: failure ? errorMessage(failure, t) : null,
    request,
    systemSettings,
    read,
  };
}
