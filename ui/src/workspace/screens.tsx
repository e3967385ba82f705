// Pieces the root and the signed-in shell share: the loading screen and the menus' account state.
import { Loader2 } from "lucide-react";
import { useTranslation } from "react-i18next";

import { invokeCommand } from "../shared/ipc";

export const MENU_UPDATE_FAILED = "Could not update account menu";

/** Tells the menus whether a signed-in account is using the workspace. */
export function setMenuAuthenticated(authenticated: boolean): void {
  invokeCommand("set_workspace_menu_authenticated", { authenticated }).catch((error) => console.error(MENU_UPDATE_FAILED, error));
}

export function AccountLoadingScreen() {
  const { t } = useTranslation();
  return (
    <div className="account-loading-screen" data-drag-region role="status" aria-label={t("common.loading")}>
      <Loader2 className="account-loading-spinner" size={18} aria-hidden="true" />
    </div>
  );
}

