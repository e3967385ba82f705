// The full-window account screens: sign-in (an e-mailed code or a browser provider) and the
// offline screen shown while a local history owner is known but the account cannot be reached.
import { useTranslation } from "react-i18next";

import { NETWORK_UNAVAILABLE, providerImages, type AccountSession } from "../../clients/accountSession";
import { AppButton } from "../../controls/AppButton";
import { useViewedEvent } from "../../controls/analyticsHooks";
import { signInErrorKey } from "../../settings/AccountSettings";
import { usePageDark } from "../../shared/theme";
import { SignInForm } from "../../settings/SignInForm";
import { Artwork, signInArt } from "./Artwork";
import { useWindowResizeLock } from "./resizeLock";
import "./account.css";

export function SignInScreen({ session }: { session: AccountSession }) {
  const { t } = useTranslation();
  const dark = usePageDark();
  useWindowResizeLock();
  useViewedEvent("sign_in_viewed", session.loading ? null : "viewed");
  return (
    <main className="sign-in-screen">
      <div className="sign-in-drag" data-drag-region="" />
      <section className="sign-in-content">
        <h1>{t("signIn.welcome")}</h1>
        <p className="sign-in-tagline">{t("signIn.tagline")}</p>
        {session.loading ? (
          <p role="status">{t("account.loading")}</p>
        ) : (
          <SignInForm session={session} layout="screen" providerMark={(provider) => <Artwork src={providerImages[provider]} size={16} />} />
        )}
        <AccountError session={session} />
      </section>
      <Artwork className="sign-in-art" src={signInArt(dark)} />
    </main>
  );
}

function AccountError({ session }: { session: AccountSession }) {
  const { t } = useTranslation();
  const key = signInErrorKey(session.error);
  if (!key) return null;
  return (
    <div className="sign-in-error">
      <p role="alert">{t(`account.errors.${key}`)}</p>
      {session.error === NETWORK_UNAVAILABLE ? (
        <AppButton size="sm" onClick={() => void session.refresh()}>
          {t("signIn.retry")}
        </AppButton>
      ) : null}
    </div>
  );
}

export function OfflineScreen({ session }: { session: AccountSession }) {
  const { t } = useTranslation();
  return (
    <main className="sign-in-screen offline-history-screen">
      <div className="sign-in-drag" data-drag-region="" />
      <section className="sign-in-content">
        <h1>{t("signIn.offlineTitle")}</h1>
        <p>{t("signIn.offlineText")}</p>
        <AppButton size="md" variant="primary" disabled={session.loading} onClick={() => void session.refresh()}>
          {session.loading ? t("account.loading") : t("signIn.offlineRetry")}
        </AppButton>
      </section>
    </main>
  );
}
