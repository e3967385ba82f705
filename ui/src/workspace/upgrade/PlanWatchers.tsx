// The plan watchers of the signed-in workspace: the upgrade dialog's host and the notices of a
// plan running out, which count a running Listen's own credit budget.
import { useSignedInAccount } from "../signedInAccount";
import { useWorkspaceState, type ListenFacts } from "../workspaceState";
import { useAccountActions } from "./accountActions";
import { usePlanNotices, type ListenCredits } from "./planNotices";
import { ProDialogHost } from "./ProDialogHost";

/** What the notices know of Listen for `owner`: its session's budget counts once the system named
 * it for this account; until then a running session holds the notice back. */
export function listenCreditsOf(listen: ListenFacts, owner: string): ListenCredits {
  const budget = listen.budget && listen.budget.owner === owner ? listen.budget : null;
  const engaged = listen.engaged && (!listen.budget || budget !== null);
  const remainingCredits = budget?.remainingCredits;
  return {
    engaged,
    budget: budget && typeof remainingCredits === "number" ? { remainingCredits, minutesRemaining: budget.minutesRemaining } : null,
    demoRunning: listen.demoRunning,
  };
}

export function PlanWatchers() {
  const account = useSignedInAccount();
  const { balanceConfirmed } = useAccountActions();
  const listen = useWorkspaceState((facts) => facts.listen);
  usePlanNotices({ account, balanceConfirmed, listen: listenCreditsOf(listen, account.profile.user_id) });
  return <ProDialogHost />;
}
