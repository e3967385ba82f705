// The workspace window's view. The root chooses the screen (account deletion, loading, update
// required, offline history, the signed-in workspace or sign-in) on every render; the signed-in
// shell belongs to one account and is built anew for another.
import { useEffect, useState } from "react";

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

/** Once the window is shown to a signed-in account, the math typesetter loads when the page is next
 * idle, so that the first formula of an answer is typeset at once rather than shown as TeX first.
 * The sign-in and other account screens show no answers: they leave it unloaded. */
function preloadMathRenderer(): void {
  if (loadedMathRenderer()) return;
  whenIdle(() => void loadMathRenderer().catch((error: unknown) => console.error("Could not load math rendering", error)));
}

export function App() {
  const [presented, setPresented] = useState(false);
  usePresentWindow(true, "workspace", () => setPresented(true));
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
  const answersShown = presented && screen === "workspace";
  useEffect(() => {
    if (answersShown) preloadMathRenderer();
  }, [answersShown]);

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
      return <SignInScreen session={account} />;
  }
}
