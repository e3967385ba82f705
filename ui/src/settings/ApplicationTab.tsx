// The App tab: appearance, language, launch at login, Stealth, permissions, updates and reset.
import { Info } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";

import type { SettingsDocument } from "../clients/settingsDocument";
import { AppButton } from "../controls/AppButton";
import { StealthDisableDialog } from "../controls/ConfirmDialog";
import { SelectMenu } from "../controls/SelectMenu";
import { SettingsSection } from "../controls/SettingsSection";
import { SettingsToggle } from "../controls/SettingsToggle";
import { StealthSharingGuidance } from "../controls/StealthSharingGuidance";
import { Tooltip } from "../controls/Tooltip";
import { LANGUAGES, languageName, osLanguage } from "../shared/i18n";
import { useLaunchAtLogin } from "./launchAtLogin";
import { PermissionsList } from "./PermissionsSection";
import { SegmentedControl } from "./SegmentedControl";
import { SettingsRow } from "./SettingsRow";
import { UpdateRow } from "./UpdateRow";

type Application = SettingsDocument["application"];

export interface ApplicationTabProps {
  settings: SettingsDocument;
  updateSettings: (change: (current: SettingsDocument) => SettingsDocument) => void;
  onReset: () => void;
}

const THEMES = ["system", "light", "dark"] as const;

export function ApplicationTab({ settings, updateSettings, onReset }: ApplicationTabProps) {
  const { t } = useTranslation();
  const launch = useLaunchAtLogin();
  const [confirmStealthOff, setConfirmStealthOff] = useState(false);
  const application = settings.application;

  const set = <K extends keyof Application>(key: K, value: Application[K]) =>
    updateSettings((current) => ({ ...current, application: { ...current.application, [key]: value } }));

  const languageOptions = [
    { value: "auto", label: t("settings.application.language.auto", { language: languageName(osLanguage()) }) },
    ...LANGUAGES.map((language) => ({ value: language.code, label: language.name })),
  ];
  const theme = (THEMES as readonly string[]).includes(application.theme) ? (application.theme as (typeof THEMES)[number]) : "system";

  return (
    <div className="settings-pane settings-pane--application">
      <SettingsSection title={t("settings.application.title")}>
        <SettingsRow title={t("settings.application.appearance.title")}>
          <SegmentedControl
            ariaLabel={t("settings.application.appearance.label")}
            value={theme}
            segments={THEMES.map((value) => ({ value, label: t(`settings.application.appearance.${value}`) }))}
            onValueChange={(value) => set("theme", value)}
          />
        </SettingsRow>
        <SettingsRow title={t("settings.application.language.title")}>
          <SelectMenu
            ariaLabel={t("settings.application.language.label")}
            className="settings-language-select"
            value={application.language}
            options={languageOptions}
            onValueChange={(value) => set("language", value)}
          />
        </SettingsRow>
        <SettingsRow
          title={t("settings.application.launchAtLogin.title")}
          error={launch.readFailed ? t("settings.application.launchAtLogin.readFailed") : launch.writeFailed ? t("settings.application.launchAtLogin.writeFailed") : undefined}
        >
          <SettingsToggle
            label={t("settings.application.launchAtLogin.title")}
            checked={launch.enabled}
            disabled={!launch.known || launch.writing}
            onChange={(enabled) => void launch.change(enabled)}
          />
        </SettingsRow>
      </SettingsSection>

      <SettingsSection title={t("settings.application.stealthMode.title")}>
        <SettingsRow
          title={t("settings.application.stealthMode.enable")}
          hint={
            <Tooltip
              multiline
              label={<StealthSharingGuidance />}
              trigger={
                <button type="button" className="settings-hint" aria-label={t("settings.application.stealthMode.hint")}>
                  <Info size={16} aria-hidden="true" />
                </button>
              }
            />
          }
          description={t("settings.application.stealthMode.description")}
        >
          <SettingsToggle
            label={t("settings.application.stealthMode.enable")}
            checked={application.stealthMode}
            onChange={(on) => (on ? set("stealthMode", true) : setConfirmStealthOff(true))}
          />
        </SettingsRow>
      </SettingsSection>
      {confirmStealthOff ? (
        <StealthDisableDialog
          onConfirm={() => {
            setConfirmStealthOff(false);
            set("stealthMode", false);
          }}
          onCancel={() => setConfirmStealthOff(false)}
        />
      ) : null}

      <SettingsSection title={t("onboarding.permissionsLabel")}>
        <PermissionsList />
      </SettingsSection>

      <SettingsSection title={t("about.updates")}>
        <SettingsRow title={t("settings.application.updates.automaticDownload")}>
          <SettingsToggle
            label={t("settings.application.updates.automaticDownloadLabel")}
            checked={application.automaticallyDownloadUpdates}
            onChange={(on) => set("automaticallyDownloadUpdates", on)}
          />
        </SettingsRow>
        <UpdateRow />
      </SettingsSection>

      <div className="settings-section-panel settings-reset-panel">
        <SettingsRow title={t("settings.application.reset.title")} description={t("settings.application.reset.description")}>
          <AppButton size="md" onClick={onReset}>
            {t("settings.application.reset.button")}
          </AppButton>
        </SettingsRow>
      </div>
    </div>
  );
}
