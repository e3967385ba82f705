// The plan of a signed-in account: the upgrade offer, paid access and the subscription card with
// its billing actions, each plan change confirmed before it is sent.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { formatMinorCurrency, openBilling, openProWindow, useBillingOffer, type AccountRecord, type AccountSessionClient } from "../clients/accountSession";
import { AppButton } from "../controls/AppButton";
import { trackEvent } from "../shared/analytics";
import type { SubscriptionDetails } from "../shared/commands";
import { invokeCommand } from "../shared/ipc";

export type { SubscriptionDetails } from "../shared/commands";

type PlanAction = "change_monthly" | "cancel_change" | "resume_subscription";

export const INVALID_INTERVAL_COUNT = "Invalid subscription interval count";

function toDate(value: string | number | null | undefined): Date | null {
  if (value === null || value === undefined) return null;
  const date = new Date(typeof value === "number" && value < 1e12 ? value * 1000 : value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDate(value: string | number | null | undefined, language: string, withTime = false): string {
  const date = toDate(value);
  if (!date) return "";
  return new Intl.DateTimeFormat(language, withTime ? { dateStyle: "medium", timeStyle: "short" } : { dateStyle: "medium" }).format(date);
}

/** "1 month", "12 months", "1 year" in the language. */
export function formatPeriod(count: number, interval: string, language: string): string {
  try {
    return new Intl.NumberFormat(language, { style: "unit", unit: interval, unitDisplay: "long" }).format(count);
  } catch {
    return `${count} ${interval}`;
  }
}

function upgrade(owner: string): void {
  trackEvent("upgrade_clicked", { source: "account" });
  openProWindow(owner, "upgrade").catch((error: unknown) => console.error("Could not open the upgrade dialog", error));
}

export interface PlanPanelProps {
  account: AccountRecord;
  busy: boolean;
  run: AccountSessionClient["run"];
  refresh: () => Promise<void>;
}

export function PlanPanel({ account, busy, run, refresh }: PlanPanelProps) {
  const { t, i18n } = useTranslation();
  const owner = account.profile.user_id;
  const pro = account.entitlement?.tier === "pro";
  const billing = account.billing ?? {};
  const subscription = billing.subscription ?? null;
  const paid = billing.paid_access ?? null;
  const portal = billing.portal_available === true;
  const paymentFailed = subscription?.status === "past_due" || subscription?.status === "unpaid";
  const offer = useBillingOffer(owner, portal && !!subscription);

  const manage =
    (subscription || paid) && portal ? (
      <AppButton size="md" disabled={busy} onClick={() => void run("account_open_billing", { owner, action: "portal" })}>
        {paymentFailed ? t("account.plan.updatePayment") : subscription ? t("account.plan.manage") : t("account.plan.manageBilling")}
      </AppButton>
    ) : null;

  return (
    <div className="account-plan">
      {!pro ? (
        <>
          {account.entitlement?.resets_at ? <p className="account-muted">{t("account.plan.resets", { date: formatDate(account.entitlement.resets_at, i18n.language, true) })}</p> : null}
          <div className="account-upgrade">
            <span>{t("account.plan.upgradeText")}</span>
            <AppButton size="md" variant="primary" onClick={() => upgrade(owner)}>
              {t("account.plan.upgrade")}
            </AppButton>
          </div>
        </>
      ) : null}
      {paymentFailed ? <p className="account-status">{t("account.plan.paymentFailed")}</p> : null}
      {subscription ? (
        <SubscriptionCard
          owner={owner}
          subscription={subscription}
          offer={offer.offer}
          disabled={busy || !portal}
          manage={manage}
          refresh={refresh}
        />
      ) : pro ? (
        <div className="account-paid">
          <strong>{paid ? (paid.kind === "pass" ? t("account.plan.pass") : t("account.plan.oneTime")) : t("account.plan.none")}</strong>
          {paid?.paid_until ? (
            <p className="account-muted">
              {paid.kind === "pass"
                ? t("account.plan.accessEnds", { date: formatDate(paid.paid_until, i18n.language) })
                : t("account.plan.periodEnds", { date: formatDate(paid.paid_until, i18n.language) })}
            </p>
          ) : null}
          {paid?.kind === "pass" && billing.checkout_available ? (
            <AppButton size="md" variant="tinted" onClick={() => upgrade(owner)}>
              {t("account.plan.switchMonthly")}
            </AppButton>
          ) : null}
        </div>
      ) : null}
      {!subscription ? manage : null}
      {billing.confirmation_pending ? <p className="account-status">{t("account.plan.confirming")}</p> : null}
    </div>
  );
}

interface SubscriptionCardProps {
  owner: string;
  subscription: NonNullable<NonNullable<AccountRecord["billing"]>["subscription"]>;
  offer: { month_amount?: number; currency?: string } | null;
  disabled: boolean;
  manage: ReactNode;
  refresh: () => Promise<void>;
}

function SubscriptionCard({ owner, subscription, offer, disabled, manage, refresh }: SubscriptionCardProps) {
  const { t, i18n } = useTranslation();
  const [details, setDetails] = useState<SubscriptionDetails | null>(null);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(true);
  const [pending, setPending] = useState<PlanAction | null>(null);
  const [busy, setBusy] = useState(false);
  const latest = useRef(0);

  const inspect = useCallback(async () => {
    const request = ++latest.current;
    try {
      const result = await invokeCommand("account_open_billing", { owner, action: "inspect" });
      if (result && !(Number.isInteger(result.interval_count) && result.interval_count >= 1)) throw new Error(INVALID_INTERVAL_COUNT);
      if (request !== latest.current) return;
      setDetails(result);
      setFailed(false);
    } catch (error) {
      if (request !== latest.current) return;
      console.error("Could not inspect the Kestro subscription", error);
      setFailed(true);
    }
    setLoading(false);
  }, [owner]);

  useEffect(() => {
    void inspect();
  }, [inspect, subscription.status, subscription.paid_until]);
  useEffect(() => {
    const onFocus = () => void inspect();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      latest.current += 1;
    };
  }, [inspect]);

  const confirm = async () => {
    if (!pending) return;
    setBusy(true);
    setFailed(false);
    try {
      await openBilling({ owner, action: pending });
      setPending(null);
      await inspect();
      await refresh();
    } catch (error) {
      console.error("Could not change the Kestro subscription", error);
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };

  const off = disabled || busy;
  const language = i18n.language;
  const monthlyPlan =
    offer && typeof offer.month_amount === "number" && offer.currency
      ? t("account.plan.monthlyPlan", { price: formatMinorCurrency(offer.month_amount, offer.currency, language) })
      : null;
  const changeable = details && (details.status === "active" || details.status === "past_due");
  const heading = details ? t("account.plan.subscription", { period: formatPeriod(details.interval_count, details.interval, language) }) : "";
  const [before, after] = heading.split(/PRO(.*)/s);

  return (
    <div className="account-subscription">
      {failed ? (
        <p role="alert" className="account-error">
          {t("account.errors.failed")}
        </p>
      ) : null}
      {!details ? (
        failed ? null : <p className="account-muted">{loading ? t("account.loading") : t("account.plan.none")}</p>
      ) : (
        <>
          <div className="account-subscription-header">
            <div>
              <strong>
                {before}
                <span className="account-brand">PRO</span>
                {after}
              </strong>
              <p className="account-muted">
                {details.cancel_at_period_end
                  ? t("account.plan.accessEnds", { date: formatDate(details.period_end, language) })
                  : details.status === "active"
                    ? t("account.plan.renews", { date: formatDate(details.period_end, language) })
                    : t("account.plan.periodEnds", { date: formatDate(details.period_end, language) })}
              </p>
            </div>
            {manage}
          </div>
          {changeable && details.scheduled ? (
            <p>
              {t("account.plan.scheduled", {
                plan: t(details.scheduled.interval === "year" ? "account.plan.yearlyPlan" : "account.plan.monthlyPlan", {
                  price: formatMinorCurrency(details.scheduled.amount, details.scheduled.currency, language),
                }),
                date: formatDate(details.scheduled.effective_at, language),
              })}
            </p>
          ) : null}
          {changeable && pending ? (
            <div className="account-confirmation">
              <strong>
                {pending === "change_monthly"
                  ? t("account.plan.switchTo", { plan: monthlyPlan ?? "", date: formatDate(details.period_end, language) })
                  : pending === "cancel_change"
                    ? t("account.plan.cancelChange")
                    : t("account.plan.keep")}
              </strong>
              <p>{t("account.plan.confirmChange")}</p>
              <div className="account-actions">
                <AppButton size="md" variant="primary" disabled={off} onClick={() => void confirm()}>
                  {t("account.plan.confirm")}
                </AppButton>
                <AppButton size="md" disabled={off} onClick={() => setPending(null)}>
                  {t("common.cancel")}
                </AppButton>
              </div>
            </div>
          ) : changeable ? (
            <div className="account-actions">
              {details.scheduled ? (
                <AppButton size="md" disabled={off} onClick={() => setPending("cancel_change")}>
                  {t("account.plan.cancelChange")}
                </AppButton>
              ) : null}
              {details.interval !== "month" && !details.scheduled && !details.cancel_at_period_end && details.status === "active" && monthlyPlan ? (
                <>
                  <span>{t("account.plan.switchTo", { plan: monthlyPlan, date: formatDate(details.period_end, language) })}</span>
                  <AppButton size="md" variant="tinted" disabled={off} onClick={() => setPending("change_monthly")}>
                    {t("account.plan.switchMonthly")}
                  </AppButton>
                </>
              ) : null}
              {details.cancel_at_period_end ? (
                <AppButton size="md" disabled={off} onClick={() => setPending("resume_subscription")}>
                  {t("account.plan.keep")}
                </AppButton>
              ) : null}
            </div>
          ) : null}
        </>
      )}
    </div>
  );
}
