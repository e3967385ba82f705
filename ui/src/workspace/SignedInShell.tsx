// The workspace of one signed-in account: its settings, its onboarding progress and the program's
// status, then the onboarding screen or the main workspace.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { useSettingsDocument } from "../clients/settingsDocument";
import { AppButton } from "../controls/AppButton";
import type { AppStatus, OnboardingProgress } from "../shared/commands";
import { invokeCommand, listen } from "../shared/ipc";
import { errorMessage } from "../shared/failures";
import { toastMessageFromError } from "../controls/modeToast";
import { AccountLoadingScreen, setMenuAuthenticated } from "./screens";
import { MainWorkspace, WorkspaceRuntimeProvider } from "./MainWorkspace";
import { useSignedInAccount } from "./signedInAccount";
import { readSessionContextId, writeSessionContextId } from "../clients/sessionRecords";
import { PlanWatchers } from "./upgrade/PlanWatchers";
import { useCreditsGate } from "./upgrade/UpgradeButton";
import { SignInDialogHost } from "./account/SignInDialogHost";
import { OnboardingScreen } from "./onboarding/OnboardingScreen";
import { usePermissionGate, type PermissionGate } from "./onboarding/PermissionGate";
import { StealthRequests } from "./focus/useStealth";
import { WorkspaceStateProvider } from "./workspaceState";
import { WorkspaceRuntime } from "./workspaceRuntime";

const GateContext = createContext<PermissionGate | null>(null);

/** The permission gate that captures and Listen pass through before they start. */
export function usePermissionGateOfWorkspace(): PermissionGate {
  const gate = useContext(GateContext);
  if (!gate) throw new Error("The permission gate is used outside the signed-in shell");
  return gate;
}

type ProgressState = { status: "loading" } | { status: "failed"; error: string } | { status: "known"; progress: OnboardingProgress };

export function SignedInShell() {
  const { t } = useTranslation();
  const settings = useSettingsDocument();
  const status = useAppStatus();
  const { progress, reload, replace } = useOnboardingProgress();
  const account = useSignedInAccount();
  const ownerUserId = account.profile.user_id;
  const creditsGate = useCreditsGate();
  // This account's workspace program: its sessions, Listen and capture, and the state its features
  // share, from the main workspace to the plan notices.
  const [runtime] = useState(() => new WorkspaceRuntime());
  // Each account keeps its own current session context; this shell belongs to one account.
  const [sessionContextId, setSessionContextId] = useState(() => readSessionContextId(ownerUserId));
  const changeSessionContextId = useCallback(
    (id: string) => {
      writeSessionContextId(ownerUserId, id);
      setSessionContextId(id);
    },
    [ownerUserId],
  );
  useWindowFocusClass();

  const known = progress.status === "known" ? progress.progress : null;
  const pastOnboarding = !!known && (known.completed || known.deferred);
  const gate = usePermissionGate(!!known && known.deferred && !known.completed, finishSetup(replace));
  // Onboarding seen in this run of the window: once it completes, the context hint asks for
  // attention, until its call has played.
  const onboardingShown = useRef(false);
  const attentionAsked = useRef(false);
  const [hintAttention, setHintAttention] = useState(false);
  if (known && !pastOnboarding) onboardingShown.current = true;
  if (known?.completed && onboardingShown.current && !attentionAsked.current) {
    attentionAsked.current = true;
    setHintAttention(true);
  }
  const endHintAttention = useCallback(() => setHintAttention(false), []);
  useEffect(() => {
    if (progress.status === "known") setMenuAuthenticated(pastOnboarding);
  }, [progress.status, pastOnboarding]);

  if (!status || !settings.isLoaded || progress.status === "loading") return <AccountLoadingScreen />;
  // Every screen but loading answers the tray's request to turn Stealth off.
  const stealthRequests = <StealthRequests settings={settings.settings} updateSettings={settings.updateSettings} />;
  if (progress.status === "failed") {
    return (
      <div className="workspace-onboarding-error">
        <p role="alert">{errorMessage(toastMessageFromError(progress.error, t("prompter.autopilot.errorBody")), t)}</p>
        <AppButton variant="secondary" size="sm" onClick={reload}>
          {t("signIn.retry")}
        </AppButton>
        {stealthRequests}
      </div>
    );
  }
  if (!pastOnboarding) {
    return (
      <>
        <OnboardingScreen
          progress={known!}
          onProgress={replace}
          platform={status.platform}
          settings={settings.settings}
          updateSettings={settings.updateSettings}
          flushSettings={settings.flushSettings}
        />
        {stealthRequests}
        <SignInDialogHost />
      </>
    );
  }
  return (
    <WorkspaceStateProvider state={runtime.state}>
      <WorkspaceRuntimeProvider runtime={runtime}>
      <GateContext.Provider value={gate}>
        <PlanWatchers />
        <MainWorkspace
          platform={status.platform}
          captureShowsBlankWindow={status.captureShowsBlankWindow}
          settings={settings.settings}
          updateSettings={settings.updateSettings}
          sessionContextId={sessionContextId}
          onSessionContextIdChange={changeSessionContextId}
          ownerUserId={ownerUserId}
          restartPreparation={{ flushSettings: settings.flushSettings }}
          upgradeButton
          resetRevision={settings.resetRevision}
          windowsBackdrop={status.windowsBackdrop}
          contextHintAttention={hintAttention}
          onContextHintShown={endHintAttention}
          permissionGate={gate}
          creditsGate={creditsGate}
          isFreeAccount={account.entitlement?.tier !== "pro"}
        />
        {gate.dialog}
        {stealthRequests}
        <SignInDialogHost />
      </GateContext.Provider>
      </WorkspaceRuntimeProvider>
    </WorkspaceStateProvider>
  );
}

function useAppStatus(): AppStatus | null {
  const [status, setStatus] = useState<AppStatus | null>(null);
  useEffect(() => {
    let ended = false;
    invokeCommand("app_status").then(
      (reply) => !ended && setStatus(reply),
      (error) => console.error("Could not read app status", error),
    );
    return () => {
      ended = true;
    };
  }, []);
  return status;
}

/** Completes the walkthrough from the permission gate. */
function finishSetup(replace: (progress: OnboardingProgress) => void): () => Promise<unknown> {
  return async () => replace(await invokeCommand("onboarding_complete"));
}

function useOnboardingProgress(): { progress: ProgressState; reload: () => void; replace: (progress: OnboardingProgress) => void } {
  const [progress, setProgress] = useState<ProgressState>({ status: "loading" });
  const [reads, setReads] = useState(0);
  const reload = useCallback(() => setReads((count) => count + 1), []);
  const replace = useCallback((next: OnboardingProgress) => setProgress({ status: "known", progress: next }), []);
  useEffect(() => {
    let ended = false;
    setProgress({ status: "loading" });
    invokeCommand("onboarding_progress").then(
      (reply) => !ended && setProgress({ status: "known", progress: reply }),
      (error: unknown) => !ended && setProgress({ status: "failed", error: toastMessageFromError(error, "") }),
    );
    const unlisten = listen("onboarding-changed", (event) => {
      if (!ended) setProgress({ status: "known", progress: event.payload });
    });
    return () => {
      ended = true;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, [reads]);
  return { progress, reload, replace };
}

/** Keeps the body class `is-window-blurred` exactly while the document does not have focus. */
function useWindowFocusClass(): void {
  useEffect(() => {
    const update = () => document.body.classList.toggle("is-window-blurred", !document.hasFocus());
    update();
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.body.classList.remove("is-window-blurred");
    };
  }, []);
}
