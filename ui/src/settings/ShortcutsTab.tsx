// The Shortcuts tab's place in the Settings window. The shortcut editor mounts here.
import { useTranslation } from "react-i18next";

export function ShortcutsTab() {
  const { t } = useTranslation();
  return <p className="settings-pane-note">{t("settings.shortcuts.unavailable")}</p>;
}
