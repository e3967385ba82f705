// The sign-in form: an e-mailed six-digit code, or one of the three browser providers, and while a
// browser sign-in waits, its cancel button. The workspace's sign-in screen and the account panel
// (the Settings window and the sign-in dialog) show the same form, each in its own arrangement:
// the screen asks for the address first and offers the providers below it, the panel lists the
// providers first.
import { useState, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { emailLanguage, signInProviders, type AccountSession, type SignInProvider } from "../clients/accountSession";
import { AppButton } from "../controls/AppButton";
import { EmailCodeField, isCompleteCode } from "./EmailCodeField";

export interface SignInFormProps {
  session: AccountSession;
  layout: "screen" | "panel";
  /** The mark shown on a provider's button, if any. */
  providerMark?: (provider: SignInProvider) => ReactNode;
}

export function SignInForm({ session, layout, providerMark }: SignInFormProps) {
  const { t, i18n } = useTranslation();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const busy = session.busy;
  const pending = session.oauthPending;
  const offline = session.localHistoryOwner !== null;
  const address = email.trim();
  const ready = codeSent ? isCompleteCode(code) : address !== "";
  const submitDisabled = busy || session.loading || offline || pending || !ready;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitDisabled) return;
    if (!codeSent) {
      if (await session.run("account_send_otp", { email: address, locale: emailLanguage(i18n.language) })) setCodeSent(true);
    } else if (await session.run("account_verify_otp", { email: address, code })) {
      await session.refresh();
    }
  };

  const emailField = (
    <label className="account-field">
      <span>{t("account.signIn.email")}</span>
      <input
        className="form-text-field"
        type="email"
        autoComplete="email"
        maxLength={320}
        required
        placeholder={layout === "screen" ? t("signIn.emailPlaceholder") : undefined}
        disabled={busy || codeSent}
        value={email}
        onChange={(event) => setEmail(event.currentTarget.value)}
      />
    </label>
  );
  const codeStep = codeSent ? (
    <>
      <p role="status">{t("account.signIn.codeSent")}</p>
      <EmailCodeField value={code} onChange={setCode} disabled={busy} />
    </>
  ) : null;
  const anotherEmail = (
    <AppButton
      size="md"
      disabled={busy}
      onClick={() => {
        setCodeSent(false);
        setCode("");
      }}
    >
      {t("account.signIn.anotherEmail")}
    </AppButton>
  );
  const providers = signInProviders.map((provider) => (
    <AppButton key={provider} size="md" disabled={busy || pending} onClick={() => void session.run("account_sign_in", { provider })}>
      {providerMark?.(provider)}
      {t(`account.signIn.${provider}`)}
    </AppButton>
  ));
  const browserPending = (
    <>
      <p role="status">{t("account.signIn.browserPending")}</p>
      <AppButton size="md" onClick={() => void session.run("account_cancel_login")}>
        {t("account.signIn.cancel")}
      </AppButton>
    </>
  );
  const submitButton = (
    <AppButton type="submit" size="md" variant="primary" disabled={submitDisabled}>
      {codeSent ? t("account.signIn.submit") : t("account.signIn.sendCode")}
    </AppButton>
  );

  if (layout === "screen") {
    if (pending) return <div className="sign-in-pending">{browserPending}</div>;
    return (
      <form className="sign-in-form" onSubmit={(event) => void submit(event)}>
        {emailField}
        {codeStep}
        {submitButton}
        {codeSent ? (
          anotherEmail
        ) : (
          <>
            <p className="sign-in-or">{t("signIn.or")}</p>
            {providers}
          </>
        )}
      </form>
    );
  }
  return (
    <form className="account-sign-in" onSubmit={(event) => void submit(event)}>
      {offline ? null : (
        <>
          <h2>{t("account.title")}</h2>
          <div className="account-stack">{providers}</div>
          <div className="account-stack">
            {pending ? (
              browserPending
            ) : (
              <>
                {emailField}
                {codeStep}
                {codeSent ? anotherEmail : null}
              </>
            )}
          </div>
        </>
      )}
      <div className="account-submit">{submitButton}</div>
    </form>
  );
}
