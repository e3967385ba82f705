// The permission list of the App tab, editable: a given permission offers "Manage" where the
// system has settings panes for it.
import { useTranslation } from "react-i18next";

import { PermissionList, visiblePermissions } from "../workspace/onboarding/PermissionList";
import { usePermissionSetup } from "../workspace/onboarding/permissionSetup";

export function PermissionsList() {
  const { t } = useTranslation();
  const setup = usePermissionSetup(true);
  const empty = setup.permissions !== null && visiblePermissions(setup).length === 0;
  return (
    <>
      {empty ? <p className="settings-pane-note">{t("settings.permissions.unavailable")}</p> : <PermissionList setup={setup} editable />}
      {setup.error ? <p role="alert">{setup.error}</p> : null}
    </>
  );
}
