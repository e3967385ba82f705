// The plan watchers of the signed-in workspace: the upgrade dialog's host and the notices of a
// plan running out.
import { useSignedInAccount } from "../signedInAccount";
import { useAccountActions } from "./accountActions";
import { usePlanNotices, type ListenCredits } from "./planNotices";
import { ProDialogHost } from "./ProDialogHost";

export function PlanWatchers({ listen }: { listen?: ListenCredits }) {
  const account = useSignedInAccount();
  const { balanceConfirmed } = useAccountActions();
  usePlanNotices({ account, balanceConfirmed, listen });
  return <ProDialogHost />;
}
