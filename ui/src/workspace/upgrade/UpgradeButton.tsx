// The sidebar's way to the plans, for a free account and for a PRO account on a pass; and the
// credits gate that sends a free account without credits to the plans instead of starting.
import { Sparkles } from "lucide-react";
import { useCallback, useRef } from "react";
import { useTranslation } from "react-i18next";

import { openProWindow } from "../../clients/accountSession";
import { modeToast, type ModeToastController } from "../../controls/modeToast";
import { trackEvent } from "../../shared/analytics";
import { useSignedInAccount } from "../signedInAccount";
import { SESSION_TOAST_MS } from "../errors";
import { useAccountActions } from "./accountActions";
import { creditsLeft } from "./plans";

export function UpgradeButton({ toasts = modeToast }: { toasts?: ModeToastController }) {
  const { t } = useTranslation();
  const account = useSignedInAccount();
  const tier = account.entitlement?.tier;
  const onPass = tier === "pro" && account.billing?.paid_access?.kind === "pass";
  if (tier !== "free" && !onPass) return null;
  const press = () => {
    trackEvent("upgrade_clicked", { source: "sidebar" });
    openProWindow(account.profile.user_id, "upgrade").catch(() =>
      toasts.show("session", { content: { type: "message", message: t("pro.requestFailed") }, tone: "error", durationMs: SESSION_TOAST_MS }),
    );
  };
  return (
    <button type="button" className="workspace-upgrade-button" onClick={press}>
      <Sparkles size={14} aria-hidden="true" />
      <span>{onPass ? t("pro.keepPro") : t("pro.upgradeToPro")}</span>
    </button>
  );
}

/** Returns a gate for starting something that spends credits: true (and the plans open) when a
 * free account's confirmed balance has no credits left. */
export function useCreditsGate(toasts: ModeToastController = modeToast): () => boolean {
  const { t } = useTranslation();
  const account = useSignedInAccount();
  const { balanceConfirmed } = useAccountActions();
  const current = useRef({ account, balanceConfirmed, t });
  current.current = { account, balanceConfirmed, t };
  return useCallback(() => {
    const { account, balanceConfirmed, t } = current.current;
    if (account.entitlement?.tier !== "free" || !balanceConfirmed || creditsLeft(account) !== 0) return false;
    toasts.hide("credits");
    openProWindow(account.profile.user_id, "credits").catch(() =>
      toasts.show("session", { content: { type: "message", message: t("pro.requestFailed") }, tone: "error", durationMs: SESSION_TOAST_MS }),
    );
    return true;
  }, [toasts]);
}
