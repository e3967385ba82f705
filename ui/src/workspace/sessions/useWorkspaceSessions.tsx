// The workspace's sessions as the view shows them: the sidebar, the launcher, the note and the
// toolbar's title and menu. The sessions client and the shown session are the workspace program's.
import { MoreHorizontal } from "lucide-react";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { SettingsDocument } from "../../clients/settingsDocument";
import type { StoredSession } from "../../clients/sessions";
import { DropdownMenu } from "../../controls/Menus";
import { showWorkspaceError, useErrorOnce } from "../errors";
import { COPIED_MS, copyText, NoteView, type NoteViewProps } from "../notes/NoteView";
import { useDateTimePreferences } from "../notes/useDateTimePreferences";
import { visibleActiveId, visibleSessions, type SessionRecord } from "../sessions";
import { Launcher } from "./Launcher";
import type { WorkspaceRuntime } from "../workspaceRuntime";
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
  runtime: WorkspaceRuntime;
  ownerUserId: string;
  settings: SettingsDocument;
  sidebarOpen: boolean;
  launcherActions?: LauncherActions;
  /** True (and the plans open) when a free account has no credits left: no new session then. */
  creditsGate?: () => boolean;
  listenBoundId?: string | null;
  /** What the flows add to the note view of a session (a pending capture, regeneration). */
  noteProps?: (session: SessionRecord) => Partial<NoteViewProps>;
}

const NO_ACTIONS: LauncherActions = { busy: false, listen: () => {}, demo: () => {}, screenCapture: () => {}, selectCapture: () => {} };

export function useWorkspaceSessions(options: WorkspaceSessionsOptions) {
  const { t, i18n } = useTranslation();
  const { runtime } = options;
  const client = runtime.sessions;
  const sessions = useSyncExternalStore(client.subscribe, client.getSnapshot);
  const { displayedId } = useSyncExternalStore(runtime.flows.subscribe, runtime.flows.getSnapshot);
  const visible = visibleSessions(sessions.state.sessions, options.ownerUserId);
  const displayed = visible.find((session) => session.id === displayedId) ?? null;
  const activeId = visibleActiveId(sessions.state.activeSessionId, visible);
  const [request, setRequest] = useState<{ kind: "rename" | "delete"; id: string; serial: number } | null>(null);
  const [attention, setAttention] = useState(0);
  const [resets, setResets] = useState(0);
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const requests = useRef(0);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const dateTime = useDateTimePreferences(i18n.language);
  useErrorOnce(sessions.error, (error) => showWorkspaceError(error, { t }));

  const newSession = () => {
    if (runtime.creatingSession) return;
    if (options.creditsGate?.()) return;
    if (runtime.launcherShows()) {
      setAttention((count) => count + 1);
      return;
    }
    setRequest(null);
    setResets((count) => count + 1);
    runtime.newSession();
  };

  const changeText = useCallback(
    (session: SessionRecord, text: string) => {
      const stored = client.getSession(session.id);
      if (!stored || stored.readOnly) return;
      client.mutateSessions({ type: "updateSession", session: { ...stored, text, updatedAt: new Date().toISOString() } });
    },
    [client],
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
      onSelect={(id) => runtime.selectSession(id)}
      onReorder={(ids) => client.mutateSessions({ type: "reorderSessions", sessionIds: ids })}
      onRename={(id, title) => client.mutateSessions({ type: "renameSession", sessionId: id, title, updatedAt: new Date().toISOString() })}
      onDelete={(ids) => runtime.removeSessions(ids)}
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
      note={client.getSession(session.id) ?? { id: session.id, text: session.text, readOnly: session.readOnly }}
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
    displayed && !runtime.launcherShows() ? (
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
  };
}
