// The signed-in account as the parts of the signed-in shell read it. The root gives it; tests give
// their own.
import { createContext, useContext } from "react";

import type { AccountRecord } from "../shared/commands";

const AccountContext = createContext<AccountRecord | null>(null);

/** Gives a signed-in account to the parts of the shell; the root does, and so do their tests. */
export const SignedInAccountProvider = AccountContext.Provider;

/** The signed-in account, for every part of the signed-in shell. */
export function useSignedInAccount(): AccountRecord {
  const account = useContext(AccountContext);
  if (!account) throw new Error("The signed-in shell is rendered without an account");
  return account;
}
