// The permission list's place in the App tab. The editable permission list mounts here.
import { useTranslation } from "react-i18next";

export function PermissionsList() {
  const { t } = useTranslation();
  return <p className="settings-pane-note">{t("settings.permissions.unavailable")}</p>;
}
