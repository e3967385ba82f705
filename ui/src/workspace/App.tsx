// The workspace window's view. The root chooses the screen (account deletion, loading, update
// required, offline history, the signed-in workspace or sign-in) on every render; the signed-in
// shell belongs to one account and is built anew for another.
import { createContext, useContext, useEffect } from "react";

import { useAccountSession } from "../clients/accountSession";
import type { AccountRecord } from "../shared/commands";
import { usePresentWindow } from "../shared/presentWindow";
import { AccountSessionProvider } from "./account/AccountMenu";
import { useAccountDeletion } from "./account/accountDeletion";
import { DeletionScreen } from "./account/DeletionScreen";
import { OfflineToast } from "./account/OfflineToast";
import { OfflineScreen, SignInScreen } from "./account/SignInScreen";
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
  const deletion = useAccountDeletion();
  const deletionCheck: DeletionCheck = {
    loading: deletion.loading,
    status: deletion.status,
    failed: deletion.error !== null,
    confirmedNone: deletion.noReceiptConfirmed,
  };
  const screen = rootScreen({
    account: account.account,
    accountLoading: account.loading,
    accountError: account.error,
    localHistoryOwner: account.localHistoryOwner,
    deletion: deletionCheck,
  });
  const signedOut = rootSignedOut(screen);
  useEffect(() => {
    if (signedOut) setMenuAuthenticated(false);
  }, [signedOut]);

  switch (screen) {
    case "deletion":
      return <DeletionScreen deletion={deletion} />;
    case "loading":
      return <AccountLoadingScreen />;
    case "updateRequired":
      return <UpdateRequiredScreen />;
    case "offline":
      return <OfflineScreen session={account} />;
    case "workspace": {
      const signedIn = account.account!;
      return (
        <AccountContext.Provider value={signedIn}>
          <AccountSessionProvider session={account}>
            <AccountActionsContext.Provider value={{ refresh: account.refresh, balanceConfirmed: account.balanceConfirmed }}>
              <SignedInShell key={signedIn.profile.user_id} />
            </AccountActionsContext.Provider>
          </AccountSessionProvider>
          <OfflineToast session={account} />
        </AccountContext.Provider>
      );
    }
    default:
      return <SignInScreen session={account} dark={document.documentElement.classList.contains("dark")} />;
  }
}
