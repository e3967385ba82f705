// The account settings panel: sign-in (three browser providers or an e-mailed six-digit code) when
// signed out; the profile, credit usage and plan when signed in. It is driven by an account session,
// the one it is given or its own.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { providerImages, signInProviders, useAccountSession, type AccountSession } from "../clients/accountSession";
import { AppButton } from "../controls/AppButton";
import { Tooltip } from "../controls/Tooltip";
import { AccountAvatar } from "./AccountAvatar";
import { PlanPanel } from "./PlanPanel";
import { SignInForm } from "./SignInForm";
import { UsagePanel } from "./UsagePanel";
import "./account.css";

export { AccountAvatar } from "./AccountAvatar";
export { EmailCodeField } from "./EmailCodeField";
export { UsagePanel } from "./UsagePanel";

export type { AccountSession } from "../clients/accountSession";

export type SignInErrorKey = "rateLimited" | "offline" | "authFailed" | "identityAlreadyLinked" | "callbackPortUnavailable" | "loginFailed" | "failed";

/** The text key of a session error; null for none (and for a cancelled sign-in). */
export function signInErrorKey(error: string | null | undefined): SignInErrorKey | null {
  if (!error || error === "LOGIN_CANCELLED") return null;
  switch (error) {
    case "RATE_LIMITED":
      return "rateLimited";
    case "NETWORK_UNAVAILABLE":
      return "offline";
    case "AUTH_FAILED":
      return "authFailed";
    case "IDENTITY_ALREADY_LINKED":
      return "identityAlreadyLinked";
    case "CALLBACK_PORT_UNAVAILABLE":
      return "callbackPortUnavailable";
  }
  if (error.startsWith("LOGIN_") || error.startsWith("INVALID_AUTH_CALLBACK") || error.startsWith("PROVIDER_AUTH_FAILED")) return "loginFailed";
  return "failed";
}

export interface AccountSettingsProps {
  session?: AccountSession;
  onAuthenticated?: (userId: string) => void;
}

export function AccountSettings({ session, onAuthenticated }: AccountSettingsProps) {
  return session ? <AccountPanel session={session} onAuthenticated={onAuthenticated} /> : <OwnSessionPanel onAuthenticated={onAuthenticated} />;
}

function OwnSessionPanel({ onAuthenticated }: { onAuthenticated?: (userId: string) => void }) {
  const session = useAccountSession();
  return <AccountPanel session={session} onAuthenticated={onAuthenticated} />;
}

function AccountPanel({ session, onAuthenticated }: { session: AccountSession; onAuthenticated?: (userId: string) => void }) {
  const { t } = useTranslation();
  const userId = !session.loading ? session.account?.profile.user_id : undefined;
  useEffect(() => {
    if (userId) onAuthenticated?.(userId);
  }, [userId, onAuthenticated]);

  if (session.loading) return <AccountSkeleton />;
  const errorKey = signInErrorKey(session.error);
  const account = session.account;
  return (
    <div className="account-panel">
      {errorKey ? (
        <p role="alert" className="account-error">
          {t(`account.errors.${errorKey}`)}
        </p>
      ) : null}
      {account ? <SignedIn session={session} account={account} /> : <SignInForm session={session} layout="panel" />}
    </div>
  );
}

function SignedIn({ session, account }: { session: AccountSession; account: NonNullable<AccountSession["account"]> }) {
  const { t } = useTranslation();
  const provider = account.login_provider;
  const free = account.entitlement?.tier !== "pro";
  const subscription = account.billing?.subscription ?? null;
  const plan = <PlanPanel account={account} busy={session.busy} run={session.run} refresh={session.refresh} />;
  return (
    <>
      <section className="account-section">
        <h2>{t("account.title")}</h2>
        <div className="account-profile">
          <AccountAvatar profile={account.profile} size={40} />
          <span className="account-email">{account.profile.email}</span>
          {provider && (signInProviders as readonly string[]).includes(provider) ? (
            <Tooltip
              label={t(`account.providers.${provider}`)}
              trigger={
                <span className="account-provider" tabIndex={0} role="img" aria-label={t(`account.providers.${provider}`)}>
                  <ProviderMark src={providerImages[provider]} label={t(`account.providers.${provider}`)} />
                </span>
              }
            />
          ) : null}
          <AppButton size="md" className="account-sign-out" disabled={session.busy} onClick={() => void session.run("account_logout")}>
            {t("account.signOut")}
          </AppButton>
        </div>
      </section>
      {free ? <UsagePanel account={account}>{subscription ? null : plan}</UsagePanel> : null}
      {!free || subscription ? (
        <section className="account-section">
          <h2>{t("account.plan.title")}</h2>
          {plan}
        </section>
      ) : null}
    </>
  );
}

function AccountSkeleton() {
  const { t } = useTranslation();
  return (
    <div className="account-skeleton" role="status" aria-label={t("account.loading")} aria-busy="true">
      <h2>{t("account.title")}</h2>
      <div className="account-profile">
        <span className="account-skeleton-avatar" />
        <span className="account-skeleton-bar" />
        <span className="account-skeleton-button" />
      </div>
      <h2>{t("account.usage.title")}</h2>
      <span className="account-skeleton-bar" />
      <div className="account-usage-box">
        <span className="account-skeleton-bar" />
        <div className="account-meter" />
      </div>
    </div>
  );
}

/** The provider's mark, or its initial while the mark cannot be shown. */
function ProviderMark({ src, label }: { src: string; label: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <span className="account-provider-initial" aria-hidden="true">{label.slice(0, 1)}</span>;
  return <img src={src} alt="" width={20} height={20} onError={() => setFailed(true)} />;
}
