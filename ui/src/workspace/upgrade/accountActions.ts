// What the account session of the workspace window offers the signed-in shell besides the record:
// its refresh and whether the shown balance was confirmed by the platform.
import { createContext, useContext } from "react";

export interface AccountActions {
  refresh: () => Promise<void>;
  balanceConfirmed: boolean;
}

export const AccountActionsContext = createContext<AccountActions>({ refresh: () => Promise.resolve(), balanceConfirmed: false });

export function useAccountActions(): AccountActions {
  return useContext(AccountActionsContext);
}
