// The workspace window's view. The root chooses the screen (account deletion, loading, update
// required, offline history, the signed-in workspace or sign-in) on every render; the signed-in
// shell belongs to one account and is built anew for another.
import { useEffect } from "react";

import { useAccountSession } from "../clients/accountSession";
import { usePresentWindow, whenIdle } from "../shared/presentWindow";
import { loadMathRenderer, loadedMathRenderer } from "./answers/mathRenderer";
import { AccountSessionProvider } from "./account/AccountMenu";
import { useAccountDeletion } from "./account/accountDeletion";
import { DeletionScreen } from "./account/DeletionScreen";
import { OfflineToast } from "./account/OfflineToast";
import { OfflineScreen, SignInScreen } from "./account/SignInScreen";
import { AccountLoadingScreen, setMenuAuthenticated } from "./screens";
import { rootScreen, rootSignedOut, type DeletionCheck } from "./rootScreen";
import { SignedInShell } from "./SignedInShell";
import { SignedInAccountProvider } from "./signedInAccount";
import { AccountActionsContext } from "./upgrade/accountActions";
import { UpdateRequiredScreen } from "./updates/UpdateRequiredScreen";
import "./workspace.css";

/** Once the window is shown, the math typesetter loads when the page is next idle, so that the first
 * formula of an answer is typeset at once rather than shown as TeX first. */
function preloadMathRenderer(): void {
  if (loadedMathRenderer()) return;
  whenIdle(() => void loadMathRenderer().catch((error: unknown) => console.error("Could not load math rendering", error)));
}

export function App() {
  usePresentWindow(true, "workspace", preloadMathRenderer);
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
        <SignedInAccountProvider value={signedIn}>
          <AccountSessionProvider session={account}>
            <AccountActionsContext.Provider value={{ refresh: account.refresh, balanceConfirmed: account.balanceConfirmed }}>
              <SignedInShell key={signedIn.profile.user_id} />
            </AccountActionsContext.Provider>
          </AccountSessionProvider>
          <OfflineToast session={account} />
        </SignedInAccountProvider>
      );
    }
    default:
      return <SignInScreen session={account} dark={document.documentElement.classList.contains("dark")} />;
  }
}
