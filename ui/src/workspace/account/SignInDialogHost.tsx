// The "Account" dialog that a flow needing a sign-in opens. Signing in ends the request with the
// user's id; "Cancel", Escape or unmounting end it as cancelled.
import { Dialog } from "@base-ui/react/dialog";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../../controls/AppButton";
import { useDialogAnalytics } from "../../controls/analyticsHooks";
import { useAccountSession } from "../../clients/accountSession";
import { AccountSettings } from "../../settings/AccountSettings";
import { cancelSignIn, completeSignIn, registerSignInDialog } from "./signInDialog";

export function SignInDialogHost() {
  const [shown, setShown] = useState(false);
  useEffect(() => registerSignInDialog(() => setShown(true)), []);
  const close = useCallback(() => setShown(false), []);
  return shown ? <SignInDialog onClose={close} /> : null;
}

function SignInDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const report = useDialogAnalytics("sign_in");
  const opener = useRef<HTMLElement | null>(document.activeElement instanceof HTMLElement ? document.activeElement : null);
  useEffect(() => {
    const target = opener.current;
    return () => {
      if (target?.isConnected) target.focus();
    };
  }, []);

  const dismiss = () => {
    report("dismiss");
    onClose();
    cancelSignIn();
  };
  // Only an account the program has just confirmed completes the sign-in: a remembered one may be
  // the very account whose sign-in ran out.
  const session = useAccountSession();
  const confirmedUser = session.balanceConfirmed ? (session.account?.profile.user_id ?? null) : null;
  useEffect(() => {
    if (!confirmedUser) return;
    onClose();
    completeSignIn(confirmedUser);
  }, [confirmedUser, onClose]);

  return (
    <Dialog.Root
      open
      modal
      onOpenChange={(open) => {
        if (!open) dismiss();
      }}
    >
      <Dialog.Portal>
        <Dialog.Backdrop className="app-dialog-backdrop" />
        <div className="app-dialog-viewport">
          <Dialog.Popup className="app-dialog sign-in-dialog">
            <Dialog.Title render={<h2 />}>{t("account.title")}</Dialog.Title>
            <AccountSettings session={session} />
            <footer>
              <AppButton onClick={dismiss}>{t("signIn.dialogCancel")}</AppButton>
            </footer>
          </Dialog.Popup>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
