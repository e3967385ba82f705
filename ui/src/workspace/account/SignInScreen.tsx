// The full-window account screens: sign-in (an e-mailed code or a browser provider) and the
// offline screen shown while a local history owner is known but the account cannot be reached.
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";

import { emailLanguage, NETWORK_UNAVAILABLE, providerImages, signInProviders } from "../../clients/accountSession";
import { AppButton } from "../../controls/AppButton";
import { useViewedEvent } from "../../controls/analyticsHooks";
import { signInErrorKey, type AccountSession } from "../../settings/AccountSettings";
import { EmailCodeField, isCompleteCode } from "../../settings/EmailCodeField";
import { Artwork, signInArt } from "./Artwork";
import { useWindowResizeLock } from "./resizeLock";
import "./account.css";

export function SignInScreen({ session, dark = false }: { session: AccountSession; dark?: boolean }) {
  const { t } = useTranslation();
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
        ) : session.oauthPending ? (
          <div className="sign-in-pending">
            <p role="status">{t("account.signIn.browserPending")}</p>
            <AppButton size="md" onClick={() => void session.run("account_cancel_login")}>
              {t("account.signIn.cancel")}
            </AppButton>
          </div>
        ) : (
          <SignInForm session={session} />
        )}
        <AccountError session={session} />
      </section>
      <Artwork className="sign-in-art" src={signInArt(dark)} />
    </main>
  );
}

function SignInForm({ session }: { session: AccountSession }) {
  const { t, i18n } = useTranslation();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeStep, setCodeStep] = useState(false);
  const busy = session.busy;
  const ready = codeStep ? isCompleteCode(code) : email.trim() !== "";

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !ready) return;
    if (!codeStep) {
      if (await session.run("account_send_otp", { email: email.trim(), locale: emailLanguage(i18n.language) })) setCodeStep(true);
    } else if (await session.run("account_verify_otp", { email: email.trim(), code })) {
      await session.refresh();
    }
  };

  return (
    <form className="sign-in-form" onSubmit={(event) => void submit(event)}>
      <label className="account-field">
        <span>{t("account.signIn.email")}</span>
        <input
          className="form-text-field"
          type="email"
          autoComplete="email"
          maxLength={320}
          required
          placeholder={t("signIn.emailPlaceholder")}
          disabled={busy || codeStep}
          value={email}
          onChange={(event) => setEmail(event.currentTarget.value)}
        />
      </label>
      {codeStep ? (
        <>
          <p role="status">{t("account.signIn.codeSent")}</p>
          <EmailCodeField value={code} onChange={setCode} disabled={busy} />
        </>
      ) : null}
      <AppButton type="submit" size="md" variant="primary" disabled={busy || !ready}>
        {codeStep ? t("account.signIn.submit") : t("account.signIn.sendCode")}
      </AppButton>
      {codeStep ? (
        <AppButton
          size="md"
          disabled={busy}
          onClick={() => {
            setCodeStep(false);
            setCode("");
          }}
        >
          {t("account.signIn.anotherEmail")}
        </AppButton>
      ) : (
        <>
          <p className="sign-in-or">{t("signIn.or")}</p>
          {signInProviders.map((provider) => (
            <AppButton key={provider} size="md" disabled={busy} onClick={() => void session.run("account_sign_in", { provider })}>
              <Artwork src={providerImages[provider]} size={16} />
              {t(`account.signIn.${provider}`)}
            </AppButton>
          ))}
        </>
      )}
    </form>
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
