// The Settings window's view: four tabs (account, App, shortcuts, About) over the settings
// document client and one account session. The window is presented once the document is loaded and
// the app status has settled, and either the account is known or 600 ms have passed.
import { Tabs } from "@base-ui/react/tabs";
import { AppWindow, Bug, Info, Keyboard, User, type LucideIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { AboutContent, AboutFooter, useWindowTitle } from "../about/AboutDetails";
import { useAccountSession } from "../clients/accountSession";
import { useSettingsDocument } from "../clients/settingsDocument";
import { useViewedEvent } from "../controls/analyticsHooks";
import { ConfirmDialog } from "../controls/ConfirmDialog";
import { ModeToastHost } from "../controls/ModeToastHost";
import { closeCurrentWindow } from "../shared/closeWindow";
import type { DebugBackendStatus } from "../shared/commands";
import { invokeCommand, listen } from "../shared/ipc";
import { usePresentWindow } from "../shared/presentWindow";
import { AccountSettings } from "./AccountSettings";
import { ApplicationTab } from "./ApplicationTab";
import { DebugTab } from "./DebugTab";
import { debugTexts } from "./debugTexts";
import { ShortcutsTab } from "./ShortcutsTab";
import "./settings.css";

export type SettingsTab = "account" | "application" | "shortcuts" | "about" | "debug";

/** Where toasts stand, below the tab bar (and the title bar when the page draws one). */
const TOAST_TOP = 60;
const TOAST_TOP_TITLEBAR = 104;

/** How long the window waits for the account before it is presented anyway. */
export const ACCOUNT_WAIT_MS = 600;

const TABS: readonly { value: SettingsTab; label: string; icon: LucideIcon }[] = [
  { value: "account", label: "account.title", icon: User },
  { value: "application", label: "settings.tabs.application", icon: AppWindow },
  { value: "shortcuts", label: "settings.tabs.shortcuts", icon: Keyboard },
  { value: "about", label: "settings.tabs.about", icon: Info },
];

export function SettingsApp() {
  const { t } = useTranslation();
  useWindowTitle(t("settings.title"));
  const document_ = useSettingsDocument();
  const session = useAccountSession();
  const [captureShowsBlankWindow, setCaptureShowsBlankWindow] = useState<boolean | null>(null);
  const [accountWaitOver, setAccountWaitOver] = useState(false);
  const [tab, setTab] = useState<SettingsTab>("account");
  const [resetOpen, setResetOpen] = useState(false);
  // A debug build answers a status record: the debug tab then stands last.
  const [debugStatus, setDebugStatus] = useState<DebugBackendStatus | null>(null);

  useEffect(() => {
    let current = true;
    invokeCommand("app_status").then(
      (status) => current && setCaptureShowsBlankWindow(status?.captureShowsBlankWindow === true),
      (error: unknown) => {
        console.error("Could not read app status", error);
        if (current) setCaptureShowsBlankWindow(false);
      },
    );
    invokeCommand("debug_backend_status").then(
      (status) => current && setDebugStatus(status),
      (error: unknown) => console.error("Could not read debug availability", error),
    );
    const timer = setTimeout(() => current && setAccountWaitOver(true), ACCOUNT_WAIT_MS);
    let unlisten: (() => void) | null = null;
    listen("settings-account-requested", () => current && setTab("account")).then(
      (stop) => {
        if (!current) void stop().catch(() => {});
        else unlisten = () => void stop().catch(() => {});
      },
      () => {},
    );
    return () => {
      current = false;
      clearTimeout(timer);
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      // A dialog still on screen (the reset or the Stealth confirmation) handles its own Escape.
      if (document.querySelector('[role="alertdialog"], [role="dialog"]')) return;
      closeCurrentWindow();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useViewedEvent("settings_viewed", tab, { tab });

  const contentReady = document_.isLoaded && captureShowsBlankWindow !== null;
  usePresentWindow(contentReady && (!session.loading || accountWaitOver));

  const reset = () => {
    setResetOpen(false);
    document_.resetSettings().catch((error: unknown) => console.error("Could not reset Kestro settings", error));
  };

  const params = new URLSearchParams(window.location.search);
  const customTitlebar = params.get("customTitlebar") === "1";
  const nativeGlass = params.get("nativeGlass") === "1";
  const classes = ["settings-window"];
  if (customTitlebar) classes.push("settings-window--titlebar");
  if (nativeGlass) classes.push("settings-window--glass");

  return (
    <div className={classes.join(" ")}>
      {customTitlebar ? (
        <header className="settings-titlebar" data-drag-region>
          {t("settings.title")}
        </header>
      ) : null}
      <Tabs.Root className="settings-tabs" value={tab} onValueChange={(value) => setTab(value as SettingsTab)}>
        <div className="settings-toolbar">
          <Tabs.List className="settings-tab-list" aria-label={t("settings.sections")}>
            {TABS.map(({ value, label, icon: Icon }) => (
              <Tabs.Tab key={value} value={value} className="settings-tab" aria-label={t(label)} title={t(label)}>
                <Icon size={16} aria-hidden="true" />
                <span className="settings-tab-label">{t(label)}</span>
              </Tabs.Tab>
            ))}
            {debugStatus ? (
              <Tabs.Tab value="debug" className="settings-tab" aria-label={debugTexts.tab} title={debugTexts.tab}>
                <Bug size={16} aria-hidden="true" />
              </Tabs.Tab>
            ) : null}
          </Tabs.List>
        </div>
        <div className="settings-scroll">
          {!contentReady ? (
            <div className="settings-loading" role="status" aria-label={t("settings.loading")}>
              <div />
              <div />
              <div />
            </div>
          ) : (
            <>
              <Tabs.Panel value="account" keepMounted className="settings-pane">
                <AccountSettings session={session} />
              </Tabs.Panel>
              <Tabs.Panel value="application">
                <ApplicationTab
                  settings={document_.settings}
                  updateSettings={document_.updateSettings}
                  onReset={() => setResetOpen(true)}
                />
              </Tabs.Panel>
              <Tabs.Panel value="shortcuts" className="settings-pane">
                <ShortcutsTab settings={document_.settings} updateSettings={document_.updateSettings} />
              </Tabs.Panel>
              {debugStatus ? (
                <Tabs.Panel value="debug">
                  <DebugTab />
                </Tabs.Panel>
              ) : null}
              <Tabs.Panel value="about" className="settings-pane settings-pane--about">
                {session.loading ? (
                  <div className="settings-loading-block" aria-hidden="true" />
                ) : (
                  <AboutContent tier={session.account?.entitlement?.tier}>
                    <div className="settings-about-footer">
                      <AboutFooter showSupport />
                    </div>
                  </AboutContent>
                )}
              </Tabs.Panel>
            </>
          )}
        </div>
      </Tabs.Root>
      {resetOpen ? (
        <ConfirmDialog
          analyticsId="settings_reset"
          title={t("settings.application.reset.dialogTitle")}
          description={t("settings.application.reset.dialogDescription")}
          confirmLabel={t("settings.application.reset.confirm")}
          cancelLabel={t("common.cancel")}
          onConfirm={reset}
          onCancel={() => setResetOpen(false)}
        />
      ) : null}
      <ModeToastHost captureShowsBlankWindow={captureShowsBlankWindow ?? false} top={customTitlebar ? TOAST_TOP_TITLEBAR : TOAST_TOP} />
    </div>
  );
}
