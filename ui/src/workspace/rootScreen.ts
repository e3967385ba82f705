// Which screen the workspace window shows, decided anew on every render in a fixed order.
import type { AccountRecord } from "../shared/commands";

export type RootScreen = "deletion" | "loading" | "updateRequired" | "offline" | "workspace" | "signIn";

export interface RootInputs {
  account: AccountRecord | null;
  accountLoading: boolean;
  accountError: string | null;
  localHistoryOwner: string | null;
  deletion: DeletionCheck;
}

/** What the window knows of an account deletion in progress. */
export interface DeletionCheck {
  loading: boolean;
  /** The deletion in progress, if any. */
  status: unknown;
  /** The last check failed. */
  failed: boolean;
  /** An earlier check confirmed that no deletion is in progress. */
  confirmedNone: boolean;
}

export function rootScreen({ account, accountLoading, accountError, localHistoryOwner, deletion }: RootInputs): RootScreen {
  if (deletion.status != null || (deletion.failed && !deletion.confirmedNone)) return "deletion";
  if (accountLoading || deletion.loading) return "loading";
  if (!account && accountError === "CLIENT_UPDATE_REQUIRED") return "updateRequired";
  if (!account && localHistoryOwner) return "offline";
  if (account) return "workspace";
  return "signIn";
}

/** Whether the root itself tells the menus that nobody is signed in. */
export function rootSignedOut(screen: RootScreen): boolean {
  return screen !== "loading" && screen !== "workspace";
}
