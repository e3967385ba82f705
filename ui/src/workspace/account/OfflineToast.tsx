// The persistent "offline" toast of the workspace while the account cannot be reached.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";

import { NETWORK_UNAVAILABLE } from "../../clients/accountSession";
import { modeToast } from "../../controls/modeToast";
import type { AccountSession } from "../../settings/AccountSettings";

export function OfflineToast({ session }: { session: AccountSession }) {
  const { t } = useTranslation();
  const offline = session.error === NETWORK_UNAVAILABLE;
  const { refresh } = session;
  useEffect(() => {
    if (!offline) return;
    modeToast.show("offline", {
      content: { type: "message", message: t("signIn.offlineToast") },
      tone: "error",
      persistent: true,
      action: { label: t("signIn.retry"), onClick: () => void refresh() },
    });
    return () => modeToast.hide("offline");
  }, [offline, refresh, t]);
  return null;
}
