// The signed-in workspace: the sessions sidebar, the toolbar, the note area (or the launcher of a
// new session), the context panel and the footer, laid out by the window's width. The features
// that fill the sidebar, the launcher, the note and the footer plug into the slots below; until
// they do, the workspace shows its placeholder note.
import { PanelLeft, PanelRight } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useRef, useState, useSyncExternalStore, type CSSProperties, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { SessionsClientDeps } from "../clients/sessions";
import type { SettingsDocument } from "../clients/settingsDocument";
import { AppIcon } from "../controls/AccountBadges";
import type { MenuEntry } from "../controls/Menus";
import { ModeToastHost } from "../controls/ModeToastHost";
import { isDragPress, startWindowDrag } from "../shared/windowDrag";
import { pinErrorText as pinErrorTextOf, runMenuAction, togglePin } from "./actions";
import { AccountMenu } from "./account/AccountMenu";
import type { CaptureController } from "./capture/captureController";
import { captureBusy, useCaptureWorkspace } from "./capture/useCaptureWorkspace";
import { ContextHint } from "./context/ContextHint";
import { ContextPanel } from "./context/ContextPanel";
import { waitForAllProjectSaves } from "./context/projectContext";
import { useDemoExitGuard, type DemoState } from "./DemoExitGuard";
import { FocusModeControls } from "./focus/FocusModeControls";
import type { ListenController } from "./listen/listenController";
import { useWorkspaceListen } from "./listen/useWorkspaceListen";
import type { PermissionGate } from "./onboarding/PermissionGate";
import { StealthGlow } from "./focus/StealthGlow";
import { useFocusMode } from "./focus/useFocusMode";
import { useStealth } from "./focus/useStealth";
import { useWorkspaceEscape } from "./shortcuts/escapeKey";
import { useShortcutFailureNotice } from "./shortcuts/shortcutNotice";
import { useGlobalShortcuts, type ShortcutRegistry } from "./shortcuts/useGlobalShortcuts";
import { useWorkspaceLayout, type WorkspaceLayout } from "./layout/useWorkspaceLayout";
import type { GeometryTimers, WorkspaceWindowPort } from "./layout/windowGeometry";
import { placeholderSession, showsLauncher, type FlowState, type SessionRecord } from "./sessions";
import { useWorkspaceSessions } from "./sessions/useWorkspaceSessions";
import { UpgradeButton } from "./upgrade/UpgradeButton";
import { useWorkspaceUpdates, type RestartPreparation } from "./updates/WorkspaceUpdates";
import { useWorkspaceStateOf, WorkspaceStateProvider } from "./workspaceState";
import { WorkspaceRuntime } from "./workspaceRuntime";
import "./workspace.css";

/** What the features of the workspace hand the view; each is optional until its feature lands. */
export interface WorkspaceSlots {
  /** The sessions list inside the sessions sidebar. */
  sessionsSidebar?: (props: { guard: (action: () => void) => void }) => ReactNode;
  /** The launcher of a new session. */
  launcher?: () => ReactNode;
  /** The note view of the displayed note. */
  note?: (props: { session: SessionRecord }) => ReactNode;
  /** The footer with the mode buttons. */
  footer?: () => ReactNode;
}

/** What the capture and Listen features let the shortcuts and the Escape key do. */
export interface WorkspaceActions {
  startCapture?: () => void;
  startScreenCapture?: () => void;
  toggleListen?: () => void;
  cancelCapture?: () => void;
  stopListen?: () => void;
  /** Whether the sessions sidebar has a selection of several sessions. */
  hasMultiSelection?: () => boolean;
}

export interface MainWorkspaceProps {
  platform: string;
  captureShowsBlankWindow: boolean;
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
  /** The context hint draws attention once onboarding completed during this run of the window: the
   * context panel opens, and the hint blinks. */
  contextHintAttention?: boolean;
  /** The hint's call for attention has played. */
  onContextHintShown?: () => void;
  /** The current session context id: what the context panel edits while no session is displayed. */
  sessionContextId: string;
  /** Makes another session context current (a new session starts one). */
  onSessionContextIdChange?: (id: string) => void;
  /** The signed-in account: its sessions are shown, other accounts' stay hidden. */
  ownerUserId?: string;
  slots?: WorkspaceSlots;
  flows?: FlowState;
  demo?: DemoState;
  focusMode?: { active: boolean; transitioning: boolean };
  window?: WorkspaceWindowPort;
  timers?: GeometryTimers;
  /** What a restart into an update stops first and waits for. */
  restartPreparation?: RestartPreparation;
  /** The signed-in account's way to the plans; the view without an account shows none. */
  upgradeButton?: boolean;
  /** Counts the resets of the settings document. */
  resetRevision?: number;
  /** Whether the window can blur what lies behind it (the app status's `windowsBackdrop`). */
  windowsBackdrop?: boolean;
  actions?: WorkspaceActions;
  shortcutRegistry?: ShortcutRegistry;
  /** What the sessions client reaches outside itself; tests give their own. */
  sessionsDeps?: SessionsClientDeps;
  /** The permission gate a capture passes through before it starts. */
  permissionGate?: PermissionGate;
  /** True (and the plans open) when a free account has no credits left for a capture or Listen. */
  creditsGate?: () => boolean;
  /** The signed-in account is on the free plan. */
  isFreeAccount?: boolean;
  /** The capture controller; tests give their own. */
  captureController?: CaptureController;
  /** The Listen controller; tests give their own. */
  listenController?: ListenController;
}

const NO_DEMO: DemoState = { inProgress: false, cancel: () => Promise.resolve() };

const RuntimeContext = createContext<WorkspaceRuntime | null>(null);

/** Gives the workspace below the signed-in shell's program. */
export function WorkspaceRuntimeProvider({ runtime, children }: { runtime: WorkspaceRuntime; children: ReactNode }) {
  return <RuntimeContext.Provider value={runtime}>{children}</RuntimeContext.Provider>;
}

/** The workspace with its program: the signed-in shell's, or its own (with the controllers a test
 * gives). */
export function MainWorkspace(props: MainWorkspaceProps) {
  const provided = useContext(RuntimeContext);
  const [own] = useState(() =>
    provided ? null : new WorkspaceRuntime({ listen: props.listenController, capture: props.captureController, sessionsDeps: props.sessionsDeps }),
  );
  const runtime = provided ?? own!;
  return (
    <WorkspaceStateProvider state={runtime.state}>
      <Workspace {...props} runtime={runtime} />
    </WorkspaceStateProvider>
  );
}

function Workspace({ runtime, ...props }: MainWorkspaceProps & { runtime: WorkspaceRuntime }) {
  const { t } = useTranslation();
  const store = runtime.state;
  const { settings, updateSettings, slots = {} } = props;
  const ownerUserId = props.ownerUserId ?? "";
  const captureState = useSyncExternalStore(runtime.capture.subscribe, runtime.capture.getSnapshot);
  const { captureEngaged, regenerating } = useSyncExternalStore(runtime.flows.subscribe, runtime.flows.getSnapshot);
  const listenFacts = useWorkspaceStateOf(store, (facts) => facts.listen);
  const captureRunning = useWorkspaceStateOf(store, (facts) => facts.captureRunning);
  const ownFlows: FlowState = {
    listenEngaged: listenFacts.engaged,
    demoRunning: listenFacts.demoRunning,
    capturePhase: captureEngaged ? captureState.phase : null,
    // A whole-screen capture hides the launcher from its capturing phase, a selection (whose region
    // the user drags over the launcher) from its thinking phase.
    wholeScreenCaptureStarted: captureEngaged && captureState.captureMode === "screenInstant" && (captureState.phase === "capturing" || captureState.phase === "thinking"),
  };
  const flows = props.flows ?? ownFlows;
  const actions: WorkspaceActions = {
    startCapture: () => runtime.startSelection(),
    startScreenCapture: () => runtime.startScreen(),
    cancelCapture: () => runtime.cancelCapture(),
    toggleListen: () => runtime.toggleListen(),
    stopListen: () => void runtime.stopListen(),
    ...props.actions,
  };
  const focus = useFocusMode(props.platform, settings, props.resetRevision ?? 0, updateSettings);
  const focusMode = props.focusMode ?? focus;
  // The tray's request to turn Stealth off is the signed-in shell's, on every screen.
  const stealthControl = useStealth(settings, updateSettings, false);
  const layout = useWorkspaceLayout({ settings, updateSettings, focusMode, port: props.window, timers: props.timers });
  const { guard, dialog } = useDemoExitGuard(props.demo ?? (listenFacts.demoRunning ? { inProgress: true, cancel: () => runtime.demo.cancel() } : NO_DEMO));
  runtime.configure({
    t,
    ownerUserId,
    sessionContextId: props.sessionContextId,
    setSessionContextId: (id) => props.onSessionContextIdChange?.(id),
    settings,
    updateSettings,
    gate: props.permissionGate,
    creditsGate: props.creditsGate,
    isFreeAccount: props.isFreeAccount,
    guard,
    demoExitOpen: dialog !== null,
  });
  useEffect(() => runtime.mount(), [runtime]);
  useEffect(() => runtime.follow(ownerUserId, props.sessionContextId), [runtime, ownerUserId, props.sessionContextId]);
  const dragContextWidth = useContextWidthDrag(layout);
  const pinErrorText = pinErrorTextOf(t);
  const shortcutFailures = useGlobalShortcuts(
    settings.shortcuts,
    {
      toggleFocusMode: () => void focus.toggle(),
      toggleWindow: () => void runMenuAction("toggleWindow"),
      pinKestro: () => void togglePin(pinErrorText),
      autopilotCapture: () => guard(() => actions.startCapture?.()),
      autopilotScreenCapture: () => guard(() => actions.startScreenCapture?.()),
      voiceAssistant: () => actions.toggleListen?.(),
    },
    props.shortcutRegistry,
  );
  useShortcutFailureNotice(shortcutFailures, () => guard(() => void runMenuAction("settings")));
  useWorkspaceEscape({
    captureRunning: captureRunning || (flows.capturePhase !== null && flows.capturePhase !== "off"),
    listenEngaged: flows.listenEngaged,
    cancelCapture: actions.cancelCapture,
    stopListen: actions.stopListen,
    // The open sessions sidebar clears its selection on this key itself.
    hasMultiSelection: actions.hasMultiSelection ?? (() => layout.sessions.open && store.getSnapshot().selection !== null),
  });
  const listen = useWorkspaceListen({ runtime, ownerUserId, sessionContextId: props.sessionContextId, shortcut: settings.shortcuts.voiceAssistant });
  const capture = useCaptureWorkspace({ runtime, guard });
  const sessions = useWorkspaceSessions({
    runtime,
    ownerUserId,
    settings,
    sidebarOpen: layout.sessions.open,
    launcherActions: {
      busy: captureBusy(captureState),
      listen: () => actions.toggleListen?.(),
      demo: () => runtime.startDemo(),
      screenCapture: () => guard(() => actions.startScreenCapture?.()),
      selectCapture: () => guard(() => actions.startCapture?.()),
    },
    creditsGate: props.creditsGate,
    listenBoundId: listen.boundId,
    noteProps: (session) => ({ ...listen.noteProps, ...capture.noteProps(session) }),
  });
  const updates = useWorkspaceUpdates({
    automaticallyDownload: settings.application.automaticallyDownloadUpdates,
    flows,
    // A restart waits until the sessions and every session context are saved.
    preparation: {
      flushSessions: runtime.sessions.flushSessionsMutations,
      flushContexts: waitForAllProjectSaves,
      regenerating: regenerating !== null,
      cancelAnalysis: async () => {
        runtime.abortRegeneration();
        runtime.cancelCapture();
      },
      stopListen: () => runtime.stopListen(),
      ...props.restartPreparation,
    },
    focusMode: !!focusMode?.active,
  });
  // During a demo the footer holds only its Quit button.
  const footerButtons = flows.demoRunning ? (
    listen.footer
  ) : (
    <>
      {listen.footer}
      {capture.footerButtons}
    </>
  );
  const displayed: SessionRecord | null = listen.note ?? sessions.displayed;
  const launcher = showsLauncher(displayed?.id ?? null, flows);
  const note =
    displayed ??
    placeholderSession(
      props.sessionContextId,
      { title: t("prompter.emptyHistory.noteTitle"), text: t("prompter.emptyHistory.noteText") },
      captureEngaged,
    );
  const contextId = launcher || !displayed ? props.sessionContextId : displayed.contextId;
  const statusMode = flows.listenEngaged ? "listen" : captureBusy(captureState) && captureState.captureMode === "screenInstant" ? "capture" : "select";
  const stealth = settings.application.stealthMode;
  const accountEntries: MenuEntry[] = [
    { id: "settings", label: t("account.menu.settings"), onSelect: () => guard(() => void runMenuAction("settings")) },
    { type: "separator", id: "settings-separator" },
    {
      id: "pin-kestro",
      label: settings.rezadovi.workspacePinned ? t("account.menu.unpin") : t("focusMode.pin"),
      onSelect: () => void togglePin(pinErrorText),
    },
  ];
  const dismissHint = useCallback(
    () => updateSettings((current) => ({ ...current, application: { ...current.application, contextHintDismissed: true } })),
    [updateSettings],
  );
  // Onboarding just completed: the context panel opens for the hint that calls for attention.
  const hintAttention = !!props.contextHintAttention;
  useEffect(() => {
    if (hintAttention) updateSettings((current) => (current.rezadovi.workspaceContextSidebarOpen ? current : { ...current, rezadovi: { ...current.rezadovi, workspaceContextSidebarOpen: true } }));
  }, [hintAttention, updateSettings]);

  const stageStyle = {
    "--focus-background-opacity": String(1 - settings.focusMode.transparency / 100),
    "--focus-background-blur": settings.focusMode.blur ? "blur(8px)" : "none",
    "--workspace-context-width": `${layout.context.width}px`,
    "--workspace-sidebar-width": `${layout.sessions.width}px`,
    "--workspace-sidebar-reserved-width": layout.sessions.open ? `${layout.sessions.width}px` : "0px",
  } as CSSProperties;
  const shellClasses = [
    "rezadovi-shell",
    layout.nativeFullscreen && "is-native-fullscreen",
    focusMode?.active && "is-focus-mode",
    focusMode?.transitioning && "is-focus-transitioning",
  ];

  return (
    <main
      className="rezadovi-stage"
      aria-label={t("prompter.stageLabel", { platform: props.platform })}
      data-platform={props.platform}
      data-stealth={stealth ? "" : undefined}
      style={stageStyle}
    >
      <section ref={focus.surfaceRef} className={shellClasses.filter(Boolean).join(" ")}>
        <SessionsSidebar layout={layout} footer={props.upgradeButton && <UpgradeButton />} accountMenu={<AccountMenu entries={accountEntries} guard={guard} />}>
          {slots.sessionsSidebar ? slots.sessionsSidebar({ guard }) : sessions.sidebar(guard)}
        </SessionsSidebar>
        <div className="workspace-primary" data-status-mode={statusMode}>
          <header className="workspace-toolbar" data-drag-region>
            {(!layout.sessions.open || layout.sessions.overlay) && (
              <ToolbarToggle label={t("workspace.sessionsToggle")} expanded={layout.sessions.open} onClick={layout.sessions.toggle} icon={<PanelLeft size={16} aria-hidden="true" />} />
            )}
            <h1
              className={launcher ? "workspace-title is-centered" : "workspace-title"}
              onMouseDown={(event) => {
                if (isDragPress(event)) startWindowDrag();
              }}
            >
              {sessions.title(launcher, !!focusMode?.active, note.title)}
            </h1>
            {updates.button}
            <FocusModeControls
              focus={focus}
              stealth={stealthControl}
              settings={settings}
              updateSettings={updateSettings}
              blurOffered={props.platform !== "windows" || !!props.windowsBackdrop}
            />
            {!focusMode?.active && sessions.moreActions(guard)}
            {(!layout.context.open || layout.context.overlay) && (
              <ToolbarToggle label={t("workspace.contextToggle")} expanded={layout.context.open} onClick={layout.context.toggle} icon={<PanelRight size={16} aria-hidden="true" />} />
            )}
          </header>
          <div className="workspace-note-area">
            {launcher
              ? (slots.launcher ?? sessions.launcher)()
              : slots.note
                ? slots.note({ session: note })
                : (listen.demoPreparing ?? (displayed || captureEngaged ? sessions.note(note) : <PlaceholderNote session={note} />))}
          </div>
          {!launcher && (slots.footer ? slots.footer() : <footer className="workspace-footer">{footerButtons}</footer>)}
        </div>
        <ContextPanel
          contextId={contextId}
          isOpen={layout.context.open}
          onToggle={layout.context.toggle}
          width={layout.context.width}
          onWidthChange={dragContextWidth}
          onWidthCommit={layout.context.endResize}
          onWidthReset={layout.context.resetWidth}
          layout={layout.context.overlay ? "overlay" : "docked"}
          supportedLanguages={captureState.supportedOutputLanguages}
          hint={
            settings.application.contextHintDismissed ? undefined : <ContextHint attention={hintAttention} onAttentionEnd={props.onContextHintShown} onDismiss={dismissHint} />
          }
        />
      </section>
      <ModeToastHost captureShowsBlankWindow={props.captureShowsBlankWindow} />
      <StealthGlow stealth={stealth} />
      {dialog}
      {listen.dialogs}
      {updates.dialog}
      {stealthControl.dialog}
    </main>
  );
}

/** The context panel reports the width its handle asks for; the layout's handle clamps it. */
function useContextWidthDrag(layout: WorkspaceLayout): (width: number) => void {
  const start = useRef<number | null>(null);
  if (!layout.context.isResizing) start.current = null;
  return (width: number) => {
    if (start.current === null) {
      start.current = layout.context.width;
      layout.context.beginResize(0);
    }
    layout.context.moveResize(start.current - width);
  };
}

function ToolbarToggle({ label, expanded, onClick, icon }: { label: string; expanded: boolean; onClick: () => void; icon: ReactNode }) {
  return (
    <button type="button" className="workspace-toolbar-toggle" aria-label={label} aria-expanded={expanded} onClick={onClick}>
      {icon}
    </button>
  );
}

function SessionsSidebar({ layout, children, footer, accountMenu }: { layout: WorkspaceLayout; children: ReactNode; footer?: ReactNode; accountMenu: ReactNode }) {
  const { t } = useTranslation();
  const { sessions } = layout;
  const classes = ["workspace-sidebar", sessions.open && "is-open", sessions.overlay && "is-overlay", sessions.isResizing && "is-width-resizing"];
  const startResize = (event: PointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    sessions.beginResize(event.clientX);
  };
  return (
    <aside className={classes.filter(Boolean).join(" ")} aria-label={t("workspace.sessionsToggle")} inert={!sessions.open}>
      <header className="workspace-sessions-header" data-drag-region>
        <AppIcon size={18} className="workspace-sessions-app-icon" />
        <span className="workspace-sessions-app-name" data-drag-region>Kestro</span>
        <button type="button" className="workspace-toolbar-toggle" aria-label={t("workspace.sessionsToggle")} aria-expanded={sessions.open} onClick={sessions.toggle}>
          <PanelLeft size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="workspace-sessions-body">{children}</div>
      {footer}
      {accountMenu}
      <div
        className="workspace-sessions-width-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label={t("workspace.resizeSessions")}
        onPointerDown={startResize}
        onPointerMove={(event) => sessions.moveResize(event.clientX)}
        onPointerUp={sessions.endResize}
        onPointerCancel={sessions.endResize}
        onLostPointerCapture={sessions.endResize}
        onDoubleClick={sessions.resetWidth}
      />
    </aside>
  );
}

function PlaceholderNote({ session }: { session: SessionRecord }) {
  return (
    <article className="workspace-placeholder-note" data-session-id={session.id}>
      <p>{session.text}</p>
    </article>
  );
}
