// One row per permission with the action its state calls for. Where the system has no settings
// panes (this desktop), a permission that is already given needs nothing from the user and gets
// no row, and a refused one is asked for again rather than sent to a settings pane. When no row is
// left, a line says that nothing needs allowing.
import { Check, Loader2, Monitor, AudioLines } from "lucide-react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../controls/AppButton";
import { PERMISSION_ORDER, permissionGiven, type PermissionName, type PermissionSetup } from "./permissionSetup";
import "./permissions.css";

/** The permissions that get a row. */
export function visiblePermissions(setup: Pick<PermissionSetup, "permissions" | "systemSettings">): PermissionName[] {
  return PERMISSION_ORDER.filter((permission) => {
    const state = setup.permissions?.[permission];
    if (state === "notRequired") return false;
    return setup.systemSettings || state !== "granted";
  });
}

export function PermissionList({ setup, editable = false }: { setup: PermissionSetup; editable?: boolean }) {
  const { t } = useTranslation();
  const rows = visiblePermissions(setup);
  if (setup.permissions !== null && rows.length === 0) return <p className="permission-none">{t("settings.permissions.unavailable")}</p>;
  return (
    <ul className="permission-list">
      {rows.map((permission) => (
        <li key={permission} className="permission-row">
          <span className="permission-icon" aria-hidden="true">
            {permission === "screen" ? <Monitor size={18} /> : <AudioLines size={18} />}
          </span>
          <span className="permission-text">
            <span className="permission-title">{t(`onboarding.permissions.${permission}.title`)}</span>
            <span className="permission-hint">{t(`onboarding.permissions.${permission}.hint`)}</span>
          </span>
          <span className="permission-control">
            <RowControl setup={setup} permission={permission} editable={editable} />
          </span>
        </li>
      ))}
    </ul>
  );
}

function RowControl({ setup, permission, editable }: { setup: PermissionSetup; permission: PermissionName; editable: boolean }) {
  const { t } = useTranslation();
  const state = setup.permissions?.[permission] ?? "unknown";
  const firstRead = setup.permissions === null;
  if (setup.busy === permission || (firstRead && setup.checkingPermissions)) {
    return <Loader2 className="permission-spinner" size={16} role="status" aria-label={t("common.loading")} />;
  }
  if (permissionGiven(permission, state) || state === "requested") {
    if (editable && setup.systemSettings) {
      return (
        <AppButton size="sm" disabled={setup.busy !== null} onClick={() => void setup.request(permission, true)}>
          {t("onboarding.permissions.manage")}
        </AppButton>
      );
    }
    if (state === "requested") return <span className="permission-requested">{t("onboarding.permissions.requested")}</span>;
    return <Check className="permission-allowed" size={16} role="img" aria-label={t("onboarding.permissions.allowed")} />;
  }
  const settingsPane = setup.systemSettings && (state === "denied" || state === "settingsRequired");
  return (
    <AppButton size="sm" variant="primary" disabled={firstRead || setup.busy !== null} onClick={() => void setup.request(permission, settingsPane)}>
      {settingsPane ? t("onboarding.permissions.openSettings") : t("onboarding.permissions.allow")}
    </AppButton>
  );
}
