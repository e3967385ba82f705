// The account menu in the sessions sidebar's footer: the avatar and address, the plan or usage
// (each opening the account settings), the sidebar's own entries and "Quit". A new account error
// is shown once as a toast; while an account is present, being offline is left to the offline toast.
import { createContext, useContext, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { NETWORK_UNAVAILABLE } from "../../clients/accountSession";
import { TierBadge } from "../../controls/AccountBadges";
import { DropdownMenu, type MenuEntry } from "../../controls/Menus";
import { modeToast } from "../../controls/modeToast";
import { AccountAvatar } from "../../settings/AccountAvatar";
import { signInErrorKey, type AccountSession } from "../../settings/AccountSettings";
import { UsagePanel } from "../../settings/UsagePanel";
import { invokeCommand } from "../../shared/ipc";
import { runMenuAction } from "../actions";
import { SESSION_TOAST_MS, useErrorOnce } from "../errors";
import "./account.css";

const SessionContext = createContext<AccountSession | null>(null);

/** Hands the window's account session to the account menu. */
export function AccountSessionProvider({ session, children }: { session: AccountSession; children: ReactNode }) {
  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

const unguarded = (action: () => void) => action();

/** `guard` runs "Quit" (a listen demo in progress is asked about first). */
export function AccountMenu({ entries = [], guard = unguarded }: { entries?: readonly MenuEntry[]; guard?: (action: () => void) => void }) {
  const session = useContext(SessionContext);
  return session ? <Menu session={session} entries={entries} guard={guard} /> : null;
}

function Menu({ session, entries, guard }: { session: AccountSession; entries: readonly MenuEntry[]; guard: (action: () => void) => void }) {
  const { t } = useTranslation();
  useAccountErrorToast(session);
  const account = session.account;
  const label = account?.profile.email || t("account.title");
  const pro = account?.entitlement?.tier === "pro";
  const openSettings = () => {
    invokeCommand("open_account_settings_window").catch(() =>
      modeToast.show("session", { content: { type: "message", message: t("account.errors.failed") }, tone: "error", durationMs: SESSION_TOAST_MS }),
    );
  };
  const plan: MenuEntry = pro
    ? { id: "plan", label: t("account.menu.plan"), trailing: <TierBadge tier="pro" />, onSelect: openSettings }
    : { id: "usage", label: t("account.usage.title"), trailing: account ? <UsagePanel account={account} compact /> : null, onSelect: openSettings };
  return (
    <div className="workspace-account-menu">
      <DropdownMenu
        side="top"
        matchTriggerWidth
        onOpenChange={(open) => open && void session.refresh()}
        trigger={
          <button type="button" className="workspace-account-trigger" aria-label={label}>
            {account ? <AccountAvatar profile={account.profile} size={24} /> : null}
            <span className="workspace-account-email">{label}</span>
          </button>
        }
        entries={[plan, ...entries, { type: "separator", id: "quit-separator" }, { id: "quit", label: t("account.menu.quit"), onSelect: () => guard(() => void runMenuAction("quit")) }]}
      />
    </div>
  );
}

function useAccountErrorToast(session: AccountSession): void {
  const { t } = useTranslation();
  useErrorOnce(session.error, (error) => {
    const key = signInErrorKey(error);
    if (!key || (error === NETWORK_UNAVAILABLE && session.account)) return;
    modeToast.show("session", { content: { type: "message", message: t(`account.errors.${key}`) }, tone: "error", durationMs: SESSION_TOAST_MS });
  });
}
