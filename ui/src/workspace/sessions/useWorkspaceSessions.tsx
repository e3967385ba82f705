// The workspace's sessions: the sessions client, the displayed session, and the sidebar, launcher,
// note and toolbar menu that move between them.
import { MoreHorizontal } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { SettingsDocument } from "../../clients/settingsDocument";
import { useSessions, type SessionsClientDeps, type StoredSession } from "../../clients/sessions";
import { DropdownMenu } from "../../controls/Menus";
import { trackEvent } from "../../shared/analytics";
import { waitForProjectSaves } from "../context/projectContext";
import { showWorkspaceError, useErrorOnce } from "../errors";
import { COPIED_MS, copyText, NoteView, type NoteViewProps } from "../notes/NoteView";
import { useDateTimePreferences } from "../notes/useDateTimePreferences";
import { visibleActiveId, visibleSessions, type SessionRecord } from "../sessions";
import { Launcher } from "./Launcher";
import { useWorkspaceStore } from "../workspaceState";
import { deleteSessionsAndContexts, displayedAfterDelete, programContextCommands, startNewSessionContext, type SessionActionDeps } from "./sessionActions";
import { SessionList } from "./SessionList";

/** What the launcher's actions start; the capture and Listen flows fill them in. */
export interface LauncherActions {
  busy: boolean;
  listen: () => void;
  demo: () => void;
  screenCapture: () => void;
  selectCapture: () => void;
}

export interface WorkspaceSessionsOptions {
  ownerUserId: string;
  sessionContextId: string;
  setSessionContextId: (id: string) => void;
  settings: SettingsDocument;
  sidebarOpen: boolean;
  /** Whether the launcher shows, as the workspace last rendered it. */
  launcherShows: () => boolean;
  launcherActions?: LauncherActions;
  /** True (and the plans open) when a free account has no credits left: no new session then. */
  creditsGate?: () => boolean;
  /** Ends the flows bound to the displayed session before a new one starts. */
  beforeNewSession?: () => void;
  listenBoundId?: string | null;
  /** What the flows add to the note view of a session (a pending capture, regeneration). */
  noteProps?: (session: SessionRecord) => Partial<NoteViewProps>;
  deps?: SessionsClientDeps;
}

const NO_ACTIONS: LauncherActions = { busy: false, listen: () => {}, demo: () => {}, screenCapture: () => {}, selectCapture: () => {} };

export function useWorkspaceSessions(options: WorkspaceSessionsOptions) {
  const { t, i18n } = useTranslation();
  const sessions = useSessions(options.deps);
  const store = useWorkspaceStore();
  const visible = visibleSessions(sessions.state.sessions, options.ownerUserId);
  const [displayedId, setDisplayedId] = useState<string | null>(null);
  const displayed = visible.find((session) => session.id === displayedId) ?? null;
  const activeId = visibleActiveId(sessions.state.activeSessionId, visible);
  const [request, setRequest] = useState<{ kind: "rename" | "delete"; id: string; serial: number } | null>(null);
  const [attention, setAttention] = useState(0);
  const [resets, setResets] = useState(0);
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const creating = useRef(false);
  const requests = useRef(0);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const dateTime = useDateTimePreferences(i18n.language);
  useErrorOnce(sessions.error, (error) => showWorkspaceError(error, { t }));

  const actionDeps = (): SessionActionDeps => ({
    ...programContextCommands,
    deleteSessions: sessions.deleteSessions,
    getSessions: sessions.getSessions,
    waitForContextSaves: waitForProjectSaves,
    currentContextId: () => options.sessionContextId,
    setCurrentContextId: options.setSessionContextId,
  });

  const select = (id: string) => {
    trackEvent("workspace_action", { action: "select_session" });
    sessions.mutateSessions({ type: "selectSession", sessionId: id });
    setDisplayedId(id);
  };

  const remove = async (ids: string[]) => {
    const order = visible.map((session) => session.id);
    try {
      await deleteSessionsAndContexts(actionDeps(), ids);
    } catch (error) {
      showWorkspaceError(error, { t });
      throw error;
    }
    setDisplayedId((current) => displayedAfterDelete(order, ids, current));
  };

  const newSession = () => {
    if (creating.current) return;
    if (options.creditsGate?.()) return;
    if (options.launcherShows()) {
      setAttention((count) => count + 1);
      return;
    }
    creating.current = true;
    trackEvent("workspace_action", { action: "new_session" });
    store.setSelection(null);
    setRequest(null);
    setResets((count) => count + 1);
    options.beforeNewSession?.();
    const oldContext = displayed?.contextId || options.sessionContextId;
    setDisplayedId(null);
    startNewSessionContext(actionDeps(), oldContext)
      .catch((error) => showWorkspaceError(error, { t }))
      .finally(() => {
        creating.current = false;
      });
  };

  const changeText = useCallback(
    (session: SessionRecord, text: string) => {
      const stored = sessions.getSession(session.id);
      if (!stored || stored.readOnly) return;
      sessions.mutateSessions({ type: "updateSession", session: { ...stored, text, updatedAt: new Date().toISOString() } });
    },
    [sessions],
  );

  const copy = async (text: string, key: string) => {
    await copyText(text).catch((error) => {
      showWorkspaceError(error, { t });
      throw error;
    });
    setCopiedKey(key);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopiedKey(null), COPIED_MS);
  };

  const sidebar = (guard: (action: () => void) => void): ReactNode => (
    <SessionList
      sessions={visible}
      displayedId={displayed?.id ?? null}
      activeId={activeId}
      isOpen={options.sidebarOpen}
      guard={guard}
      onSelect={select}
      onReorder={(ids) => sessions.mutateSessions({ type: "reorderSessions", sessionIds: ids })}
      onRename={(id, title) => sessions.mutateSessions({ type: "renameSession", sessionId: id, title, updatedAt: new Date().toISOString() })}
      onDelete={remove}
      onNewSession={() => guard(newSession)}
      listenBoundId={options.listenBoundId}
      request={request}
      resetSerial={resets}
    />
  );

  const actions = options.launcherActions ?? NO_ACTIONS;
  const launcher = (): ReactNode => (
    <Launcher
      shortcuts={options.settings.shortcuts}
      disabled={actions.busy}
      onListen={actions.listen}
      onDemo={actions.demo}
      onScreenCapture={actions.screenCapture}
      onSelectCapture={actions.selectCapture}
      attention={attention}
    />
  );

  const note = (session: SessionRecord): ReactNode => (
    <NoteView
      note={sessions.getSession(session.id) ?? { id: session.id, text: session.text, readOnly: session.readOnly }}
      language={i18n.language}
      dateTime={dateTime.preferences}
      now={() => dateTime.now}
      copiedKey={copiedKey}
      onTextChange={(text) => changeText(session, text)}
      onCopy={copy}
      {...options.noteProps?.(session)}
    />
  );

  /** The toolbar's title; the title of a displayed stored session opens the rename dialog. */
  const title = (launcherShows: boolean, focusModeActive: boolean, fallback: string): ReactNode => {
    if (launcherShows) return t("prompter.emptyHistory.noteTitle");
    const text = (displayed?.title ?? fallback).trim() || t("projects.untitledNote");
    if (!displayed || focusModeActive) return text;
    const rename = () => setRequest({ kind: "rename", id: displayed.id, serial: ++requests.current });
    return (
      <span
        className="workspace-title-text"
        role="button"
        tabIndex={0}
        title={t("sessions.rename")}
        aria-label={`${text}. ${t("sessions.rename")}`}
        onDoubleClick={rename}
        onKeyDown={(event) => {
          if (event.key !== "Enter" && event.key !== " ") return;
          event.preventDefault();
          rename();
        }}
      >
        {text}
      </span>
    );
  };

  const moreActions = (guard: (action: () => void) => void): ReactNode =>
    displayed && !options.launcherShows() ? (
      <DropdownMenu
        align="end"
        trigger={
          <button type="button" className="workspace-toolbar-toggle" aria-label={t("sessions.moreActions")}>
            <MoreHorizontal size={16} aria-hidden="true" />
          </button>
        }
        entries={[
          { id: "new-session", label: t("sessions.newSession"), onSelect: () => guard(newSession) },
          { type: "separator", id: "separator" },
          { id: "rename-session", label: t("sessions.rename"), onSelect: () => setRequest({ kind: "rename", id: displayed.id, serial: ++requests.current }) },
          { id: "delete-session", label: t("common.delete"), onSelect: () => setRequest({ kind: "delete", id: displayed.id, serial: ++requests.current }) },
        ]}
      />
    ) : null;

  return {
    displayed: displayed as (StoredSession & SessionRecord) | null,
    sidebar,
    launcher,
    note,
    title,
    moreActions,
    isLoaded: sessions.isLoaded,
    /** The sessions the signed-in user sees, as stored now. */
    visibleNow: () => visibleSessions(sessions.getSessions(), options.ownerUserId),
    mutate: sessions.mutateSessions,
    /** Shows a session in the note area. */
    display: setDisplayedId,
    /** Sends every queued change and waits until the program has taken it. */
    flush: sessions.flushSessionsMutations,
  };
}
