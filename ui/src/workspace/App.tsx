// The workspace window's view. The root chooses the screen (account deletion, loading, update
// required, offline history, the signed-in workspace or sign-in) on every render; the signed-in
// shell belongs to one account and is built anew for another.
import { createContext, useContext, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { useAccountSession } from "../clients/accountSession";
import { ViewPlaceholder } from "../controls/ViewPlaceholder";
import type { AccountRecord } from "../shared/commands";
import { invokeCommand, listen } from "../shared/ipc";
import { usePresentWindow } from "../shared/presentWindow";
import { AccountLoadingScreen, setMenuAuthenticated } from "./screens";
import { rootScreen, rootSignedOut, type DeletionCheck } from "./rootScreen";
import { SignedInShell } from "./SignedInShell";
import { AccountActionsContext } from "./upgrade/accountActions";
import { UpdateRequiredScreen } from "./updates/UpdateRequiredScreen";
import "./workspace.css";

const AccountContext = createContext<AccountRecord | null>(null);

/** Gives a signed-in account to the parts of the shell; the root does, and so do their tests. */
export const SignedInAccountProvider = AccountContext.Provider;

/** The signed-in account, for every part of the signed-in shell. */
export function useSignedInAccount(): AccountRecord {
  const account = useContext(AccountContext);
  if (!account) throw new Error("The signed-in shell is rendered without an account");
  return account;
}

export function App() {
  usePresentWindow(true, "workspace");
  const account = useAccountSession();
  const deletion = useDeletionCheck();
  const screen = rootScreen({
    account: account.account,
    accountLoading: account.loading,
    accountError: account.error,
    localHistoryOwner: account.localHistoryOwner,
    deletion,
  });
  const signedOut = rootSignedOut(screen);
  useEffect(() => {
    if (signedOut) setMenuAuthenticated(false);
  }, [signedOut]);

  switch (screen) {
    case "deletion":
      return <ScreenSlot name="deletion" />;
    case "loading":
      return <AccountLoadingScreen />;
    case "updateRequired":
      return <UpdateRequiredScreen />;
    case "offline":
      return <ScreenSlot name="offline" />;
    case "workspace": {
      const signedIn = account.account!;
      return (
        <AccountContext.Provider value={signedIn}>
          <AccountActionsContext.Provider value={{ refresh: account.refresh, balanceConfirmed: account.balanceConfirmed }}>
            <SignedInShell key={signedIn.profile.user_id} />
          </AccountActionsContext.Provider>
        </AccountContext.Provider>
      );
    }
    default:
      return <ScreenSlot name="signIn" />;
  }
}

/** Whether an account deletion is in progress, checked at mount and at every account change. */
function useDeletionCheck(): DeletionCheck {
  const [check, setCheck] = useState<DeletionCheck>({ loading: true, status: null, failed: false, confirmedNone: false });
  useEffect(() => {
    let ended = false;
    let latest = 0;
    const read = () => {
      const request = ++latest;
      invokeCommand("account_deletion_status").then(
        (status) => {
          if (ended || request !== latest) return;
          setCheck((previous) => ({ loading: false, status, failed: false, confirmedNone: previous.confirmedNone || status == null }));
        },
        (error) => {
          if (ended || request !== latest) return;
          console.error("Could not read the account deletion status", error);
          setCheck((previous) => ({ ...previous, loading: false, failed: true }));
        },
      );
    };
    read();
    const unlisten = listen("account-changed", read);
    return () => {
      ended = true;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, []);
  return check;
}

/** Where the account screens of the workspace go. */
function ScreenSlot({ name }: { name: "deletion" | "updateRequired" | "offline" | "signIn" }) {
  const { t } = useTranslation();
  return <ViewPlaceholder title="Kestro" text={t(`workspace.slots.${name}`)} />;
}
