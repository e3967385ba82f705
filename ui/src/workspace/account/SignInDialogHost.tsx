// The "Account" dialog that a flow needing a sign-in opens. Signing in ends the request with the
// user's id; "Cancel", Escape or unmounting end it as cancelled.
import { Dialog } from "@base-ui/react/dialog";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../../controls/AppButton";
import { useDialogAnalytics } from "../../controls/analyticsHooks";
import { AccountSettings } from "../../settings/AccountSettings";
import { cancelSignIn, completeSignIn, registerSignInDialog } from "./signInDialog";

export function SignInDialogHost() {
  const [shown, setShown] = useState(false);
  useEffect(() => registerSignInDialog(() => setShown(true)), []);
  return shown ? <SignInDialog onClose={() => setShown(false)} /> : null;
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
  const signedIn = (userId: string) => {
    onClose();
    completeSignIn(userId);
  };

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
            <AccountSettings onAuthenticated={signedIn} />
            <footer>
              <AppButton onClick={dismiss}>{t("signIn.dialogCancel")}</AppButton>
            </footer>
          </Dialog.Popup>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
