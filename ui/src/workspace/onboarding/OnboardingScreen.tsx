// The two-step walkthrough of a newly signed-in user: the permissions, then stealth. The
// permission step may be skipped; "Open Kestro" then defers the walkthrough instead of finishing it.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import type { SettingsDocument } from "../../clients/settingsDocument";
import { AppButton } from "../../controls/AppButton";
import { SettingsToggle } from "../../controls/SettingsToggle";
import { StealthSharingGuidance } from "../../controls/StealthSharingGuidance";
import { useViewedEvent } from "../../controls/analyticsHooks";
import { toastMessageFromError } from "../../controls/modeToast";
import { trackEvent } from "../../shared/analytics";
import { errorMessage } from "../../shared/failures";
import { invokeCommand } from "../../shared/ipc";
import { usePageDark } from "../../shared/theme";
import type { OnboardingProgress } from "../../shared/commands";
import { Artwork, onboardingArt } from "../account/Artwork";
import { useWindowResizeLock } from "../account/resizeLock";
import { PermissionList } from "../../settings/PermissionList";
import { usePermissionSetup, type PermissionSetup } from "../../settings/permissionSetup";
import "./onboarding.css";

export const STEALTH_STEP = 2;

export interface Onboarding {
  busy: string | null;
  error: string | null;
  navigate: (step: number, deferred?: boolean) => Promise<void>;
  complete: (first: () => Promise<void>) => Promise<void>;
  setup: PermissionSetup;
}

/** Walkthrough moves, one at a time and not while a permission is being asked for. The progress
 * they give back arrives through the shell, which follows "onboarding-changed". */
export function useOnboarding(onProgress: (progress: OnboardingProgress) => void, active = true): Onboarding {
  const { t } = useTranslation();
  const setup = usePermissionSetup(active);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const exclusive = useCallback(
    async (name: string, work: () => Promise<void>) => {
      if (running.current || setup.busy !== null) return;
      running.current = true;
      setBusy(name);
      setError(null);
      try {
        await work();
      } catch (failure) {
        if (live.current) setError(errorMessage(toastMessageFromError(failure, ""), t));
      } finally {
        running.current = false;
        if (live.current) setBusy(null);
      }
    },
    [setup.busy, t],
  );

  const navigate = useCallback(
    (step: number, deferred = false) =>
      exclusive("navigate", async () => {
        onProgress(await invokeCommand("onboarding_navigate", { step, deferred }));
        trackEvent("onboarding_step", { step, deferred });
      }),
    [exclusive, onProgress],
  );
  const complete = useCallback(
    (first: () => Promise<void>) =>
      exclusive("complete", async () => {
        await first();
        onProgress(await invokeCommand("onboarding_complete"));
        trackEvent("onboarding_completed");
      }),
    [exclusive, onProgress],
  );
  return { busy: busy ?? (setup.busy !== null ? "permissions" : null), error: error ?? setup.error, navigate, complete, setup };
}

export interface OnboardingScreenProps {
  progress: OnboardingProgress;
  onProgress: (progress: OnboardingProgress) => void;
  platform: string;
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
  flushSettings: () => Promise<void>;
}

export function OnboardingScreen({ progress, onProgress, platform, settings, updateSettings, flushSettings }: OnboardingScreenProps) {
  const { t } = useTranslation();
  const onboarding = useOnboarding(onProgress);
  useWindowResizeLock(platform === "macos");
  const index = progress.step === 0 ? 0 : 1;
  const dark = usePageDark();
  useViewedEvent("onboarding_viewed", "viewed", { step: progress.step });
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [index]);
  const busy = onboarding.busy !== null;
  const ready = onboarding.setup.permissionsReady;
  const stealth = settings.application.stealthMode;
  const steps = [t("onboarding.permissionsTitle"), t("onboarding.stealthTitle")];

  const openKestro = () => {
    if (!ready) return void onboarding.navigate(STEALTH_STEP, true);
    void onboarding.complete(async () => {
      updateSettings((current) => ({ ...current, application: { ...current.application, stealthIntroductionSeen: true } }));
      await flushSettings();
    });
  };

  return (
    <main className={`sign-in-screen onboarding-screen onboarding-${platform}${stealth ? " is-stealth" : ""}`}>
      <div className="sign-in-drag" data-drag-region="" />
      <section className="sign-in-content onboarding-content">
        <nav className="onboarding-steps" aria-label={t("onboarding.stepLabel", { current: index + 1, total: 2 })}>
          {steps.map((label, step) => (
            <button
              key={label}
              type="button"
              title={label}
              aria-label={label}
              aria-current={step === index ? "step" : undefined}
              className={step === index ? "is-active" : step < index ? "is-done" : undefined}
              disabled={busy}
              onClick={() => step !== index && void onboarding.navigate(step === 0 ? 0 : STEALTH_STEP)}
            />
          ))}
        </nav>
        <h1 ref={heading} tabIndex={-1}>
          {steps[index]}
        </h1>
        {index === 0 ? (
          <>
            <p>{t("onboarding.permissionsText")}</p>
            <PermissionList setup={onboarding.setup} />
          </>
        ) : (
          <>
            <p>{t("onboarding.stealthTextLinux")}</p>
            <div className="onboarding-switch">
              <span>{t("onboarding.stealthSwitch")}</span>
              <SettingsToggle
                label={t("onboarding.stealthSwitch")}
                checked={stealth}
                onChange={(checked) => updateSettings((current) => ({ ...current, application: { ...current.application, stealthMode: checked } }))}
              />
            </div>
            <p className="onboarding-note">{t("onboarding.stealthGlow")}</p>
            <StealthSharingGuidance />
          </>
        )}
        {onboarding.error ? <p role="alert">{onboarding.error}</p> : null}
        <footer className="onboarding-footer">
          {index === 0 ? (
            <>
              <AppButton size="md" variant="primary" disabled={busy || !ready} onClick={() => void onboarding.navigate(STEALTH_STEP)}>
                {t("onboarding.continue")}
              </AppButton>
              <AppButton size="md" disabled={busy} onClick={() => void onboarding.navigate(STEALTH_STEP)}>
                {t("onboarding.skip")}
              </AppButton>
            </>
          ) : (
            <AppButton size="md" variant="primary" disabled={busy} onClick={openKestro}>
              {t("onboarding.open")}
            </AppButton>
          )}
        </footer>
      </section>
      <Artwork className="sign-in-art" src={onboardingArt(index, dark)} />
    </main>
  );
}
