// The upgrade dialog: the plans and prices for a free account or an ending pass, the welcome after
// an activation, and the billing links of a PRO account.
import { Dialog } from "@base-ui/react/dialog";
import { Loader2, X } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { websiteUrl } from "../../controls/downloadPage";
import { formatMinorCurrency, openBilling, openExternal, useBillingOffer } from "../../clients/accountSession";
import { AppButton } from "../../controls/AppButton";
import { useDialogAnalytics } from "../../controls/analyticsHooks";
import { trackEvent } from "../../shared/analytics";
import type { BillingAction } from "../../shared/commands";
import { errorCode } from "../../shared/ipc";
import { i18n } from "../../shared/i18n";
import { useSignedInAccount } from "../signedInAccount";
import { useAccountActions } from "./accountActions";
import {
  PLACEHOLDER_SAVING_PERCENT,
  checkoutArgs,
  monthDailyAmount,
  monthSavingPercent,
  offeredPlans,
  passDays,
  planOf,
  proFacts,
  selectedInterval,
  type BillingOffer,
  type PlanInterval,
} from "./plans";
import "./pro.css";

/** The terms page of the web site, which the opener's list admits. */
const TERMS_URL = `${websiteUrl}/terms`;

const FAILURE_KEYS: Record<string, string> = {
  RATE_LIMITED: "pro.failures.rateLimited",
  BILLING_OFFER_CHANGED: "pro.failures.offerChanged",
  NETWORK_UNAVAILABLE: "pro.failures.network",
  REGION_UNAVAILABLE: "pro.failures.region",
};

function failureCode(error: unknown): string {
  return String(errorCode(error) ?? "");
}

export function ProDialog({ reason, checking: hostChecking, onClosed }: { reason: string; checking: boolean; onClosed: () => void }) {
  const { t } = useTranslation();
  const account = useSignedInAccount();
  const { refresh } = useAccountActions();
  const owner = account.profile.user_id;
  const billing = account.billing ?? {};
  const facts = proFacts(account);
  const tier = account.entitlement?.tier ?? "free";
  const checking = facts.needsOffer && (hostChecking || !!billing.confirmation_pending);
  const offerState = useBillingOffer(owner, facts.needsOffer);
  const offer = offerState.offer;
  const [chosen, setChosen] = useState<PlanInterval | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const acknowledgement = useRef<{ id: string; tried: boolean; keptOpen: boolean } | null>(null);
  const dialogAction = useDialogAnalytics("pro");
  const interval = selectedInterval(chosen, billing.pending_interval, facts.passEnding !== null, offer);
  const credit = facts.passEnding !== null && offer ? (offer.pass_credit_amount ?? 0) : 0;
  const price = (amount: number) => (offer ? formatMinorCurrency(amount, offer.currency, i18n.language) : "");

  const viewed = useRef(new Set<string>());
  useEffect(() => {
    const key = `${reason}\n${tier}`;
    if (viewed.current.has(key)) return;
    viewed.current.add(key);
    trackEvent("paywall_viewed", { reason, tier });
  }, [reason, tier]);

  const runAction = async (action: BillingAction, extra: { priceId?: string; expectedTotal?: number } = {}) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      await openBilling({ owner, action, ...extra });
      if (action === "restore") {
        // The refresh below shows a found purchase; this line stands until then.
        setStatus(t("pro.status.restoreNotFound"));
      } else if (action === "pass" || action === "monthly") {
        setStatus(t("pro.status.checkoutOpen"));
      }
      await refresh();
    } catch (failure) {
      const code = failureCode(failure);
      setError(t(FAILURE_KEYS[code] ?? "pro.failures.generic"));
      if (code === "BILLING_OFFER_CHANGED") offerState.reload();
      await refresh();
    } finally {
      setBusy(false);
    }
  };

  // A restore that found PRO needs no "not found" line.
  useEffect(() => {
    if (facts.pro) setStatus((current) => (current === t("pro.status.restoreNotFound") ? null : current));
  }, [facts.pro, t]);

  const close = async (fromPrimary: boolean) => {
    if (busy) return;
    const activationId = facts.activation ? String(billing.activation_id) : null;
    if (activationId) {
      if (acknowledgement.current?.id !== activationId) acknowledgement.current = { id: activationId, tried: false, keptOpen: false };
      const ack = acknowledgement.current;
      if (!ack.tried) {
        ack.tried = true;
        setBusy(true);
        let failed = false;
        try {
          await openBilling({ owner, action: "acknowledge", activationId });
        } catch (failure) {
          failed = true;
          setError(t(FAILURE_KEYS[failureCode(failure)] ?? "pro.failures.generic"));
        } finally {
          setBusy(false);
        }
        if (failed && fromPrimary && !ack.keptOpen) {
          ack.keptOpen = true;
          return;
        }
      }
    }
    dialogAction("dismiss");
    onClosed();
  };

  const title = facts.passEnding
    ? t("pro.title.passEnding")
    : facts.pro
      ? t(facts.upgraded ? "pro.title.upgraded" : facts.activation ? "pro.title.welcome" : "pro.title.active")
      : t("pro.title.free");
  const endDate = facts.passEnding
    ? new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium", timeStyle: "short" }).format(new Date(facts.passEnding))
    : "";
  const text = facts.passEnding
    ? t("pro.text.passEnding", { date: endDate })
    : facts.pro || reason === "credits"
      ? t(facts.upgraded ? "pro.text.upgraded" : facts.pro ? "pro.text.pro" : "pro.text.creditsOut")
      : null;
  const checkoutAvailable = !!billing.checkout_available;
  const hasSubscription = !!billing.subscription;
  const groupDisabled = busy || checking || !checkoutAvailable;
  const plan = planOf(interval).title;

  let primary: ReactNode = null;
  const showPrimary = facts.needsOffer && checkoutAvailable && (!!offer || offerState.loading || checking);
  if (showPrimary) {
    let label: string;
    if (facts.passEnding) label = offer ? t("pro.getMonthly", { price: price(offer.month_amount - credit) }) : t("pro.upgradeTo", { plan: planOf("month").title });
    else label = interval === "pass" && offer ? t("pro.getPass", { price: price(offer.pass_amount) }) : t("pro.upgradeTo", { plan });
    primary = (
      <AppButton
        variant="primary"
        size="md"
        className="pro-primary"
        disabled={busy || checking || !offer}
        onClick={() => offer && void runAction(planOf(interval).action, checkoutArgs(interval, offer, credit))}
      >
        {(busy || checking) && <Loader2 size={14} className="pro-spinner" aria-hidden="true" />}
        {checking ? <span role="status">{t("pro.confirming")}</span> : label}
      </AppButton>
    );
  }
  const secureNote =
    facts.needsOffer && (offer || offerState.loading)
      ? facts.passEnding
        ? credit > 0 && offer
          ? t("pro.secureThen", { price: price(offer.month_amount) })
          : t("pro.secureMonth")
        : interval === "pass"
          ? t("pro.securePass")
          : t("pro.secureMonth")
      : null;

  return (
    <Dialog.Root open onOpenChange={(open) => !open && void close(false)}>
      <Dialog.Portal>
        <Dialog.Backdrop className="pro-backdrop" />
        <Dialog.Popup className="pro-dialog" aria-busy={busy || checking}>
          {facts.activation && <Confetti />}
          <button type="button" className="pro-close" aria-label={t("pro.close")} onClick={() => void close(false)}>
            <X size={16} aria-hidden="true" />
          </button>
          <Dialog.Title className="pro-title">{brand(title)}</Dialog.Title>
          {text && <Dialog.Description className="pro-text">{text}</Dialog.Description>}
          {!facts.activation && !facts.passEnding && (
            <ul className="pro-benefits">
              {(["live", "coding", "unlimited", "job"] as const).map((key) => (
                <li key={key}>{t(`pro.benefits.${key}`)}</li>
              ))}
            </ul>
          )}
          {facts.needsOffer && offerState.error && (
            <p className="pro-offer-error">
              {t("pro.pricesUnavailable")}{" "}
              <button type="button" className="pro-link" onClick={offerState.reload}>
                {t("signIn.retry")}
              </button>
            </p>
          )}
          {!facts.pro && !offerState.error && (
            <PlanChoice offer={offer} loading={offerState.loading} interval={interval} disabled={groupDisabled} price={price} onChoose={setChosen} />
          )}
          {facts.passEnding && offer && (
            <>
              {credit > 0 && <p className="pro-credit-note">{t("pro.passCounts", { price: price(offer.pass_amount) })}</p>}
              <div className="pro-plan-card is-selected">
                <span className="pro-plan-badge">PRO</span>
                <span className="pro-plan-name">{t("pro.monthly")}</span>
                <span className="pro-plan-price">
                  <s>{price(offer.month_amount)}</s> {price(offer.month_amount - credit)}
                </span>
                <span className="pro-plan-note">{t("pro.firstMonth")}</span>
              </div>
            </>
          )}
          {facts.pastDue && <p className="pro-status-line">{t("pro.pastDue")}</p>}
          {!checkoutAvailable && hasSubscription && !facts.pastDue && !checking && <p className="pro-status-line">{t("pro.manageExisting")}</p>}
          {primary}
          {secureNote && <p className="pro-secure">{secureNote}</p>}
          {facts.pro && !facts.passEnding && (
            <AppButton variant="primary" size="md" className="pro-primary" disabled={busy} onClick={() => void close(true)}>
              {facts.activation && !facts.upgraded ? t("pro.getStarted") : t("pro.continue")}
            </AppButton>
          )}
          {(facts.pro || facts.pastDue) && hasSubscription && billing.portal_available && !facts.activation && (
            <button type="button" className="pro-link" disabled={busy} onClick={() => void runAction("portal")}>
              {facts.pastDue ? t("pro.updatePayment") : t("pro.manage")}
            </button>
          )}
          {error && (
            <p className="pro-error" role="alert">
              {error}
            </p>
          )}
          {status && facts.needsOffer && !checking && (
            <p className="pro-status" role="status">
              {status}
            </p>
          )}
          {!facts.activation && (
            <footer className="pro-footer">
              {!facts.pro && (
                <button type="button" className="pro-link" disabled={busy || checking} onClick={() => void runAction("restore")}>
                  {t("pro.restore")}
                </button>
              )}
              <button
                type="button"
                className="pro-link"
                onClick={() => openExternal(TERMS_URL).catch(() => setError(t("pro.linkFailed")))}
              >
                {t("pro.terms")}
              </button>
            </footer>
          )}
        </Dialog.Popup>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The title with its word "PRO" set as the brand mark. */
function brand(title: string): ReactNode {
  const parts = title.split("PRO");
  return parts.flatMap((part, index) =>
    index === 0
      ? [part]
      : [
          <span key={index} className="pro-brand-mark">
            PRO
          </span>,
          part,
        ],
  );
}

function PlanChoice(props: {
  offer: BillingOffer | null;
  loading: boolean;
  interval: PlanInterval;
  disabled: boolean;
  price: (amount: number) => string;
  onChoose: (interval: PlanInterval) => void;
}) {
  const { t } = useTranslation();
  const { offer } = props;
  if (!offer) {
    if (!props.loading) return null;
    return (
      <div className="pro-plans is-loading">
        <span role="status" className="pro-loading">
          {t("pro.loadingPrices")}
        </span>
        <div className="pro-plan-card" />
        <div className="pro-plan-card">
          <span className="pro-plan-saving">{t("pro.save", { percent: PLACEHOLDER_SAVING_PERCENT })}</span>
        </div>
      </div>
    );
  }
  return (
    <fieldset className="pro-plans" disabled={props.disabled}>
      <legend>{t("pro.chooseBilling")}</legend>
      {offeredPlans(offer).map((plan) => {
        const pass = plan.interval === "pass";
        const saving = pass ? null : monthSavingPercent(offer);
        return (
          <label key={plan.interval} className={plan.interval === props.interval ? "pro-plan-card is-selected" : "pro-plan-card"}>
            <input
              type="radio"
              name="pro-interval"
              value={plan.interval}
              checked={plan.interval === props.interval}
              onChange={() => {
                trackEvent("plan_selected", { plan: plan.interval });
                props.onChoose(plan.interval);
              }}
            />
            <span className="pro-plan-badge">PRO</span>
            <span className="pro-plan-name">{plan.title.replace(/^PRO /, "")}</span>
            <span className="pro-plan-price">
              {props.price(pass ? offer.pass_amount : offer.month_amount)}{" "}
              {pass ? t("pro.forDays", { count: passDays(offer) }) : t("pro.perMonth")}
            </span>
            <span className="pro-plan-note">{pass ? t("pro.passNote") : t("pro.monthNote", { price: props.price(monthDailyAmount(offer)) })}</span>
            <span className="pro-plan-footer">{pass ? t("pro.bestInterview") : t("pro.bestSearch")}</span>
            {saving !== null && <span className="pro-plan-saving">{t("pro.save", { percent: saving })}</span>}
          </label>
        );
      })}
    </fieldset>
  );
}

const CONFETTI_COLOURS = ["#3b82f6", "#ec4899", "#f5b301", "#22c55e", "#a855f7", "#f97316"];

/** The pieces of the activation's confetti burst. */
export function confettiPieces(): CSSProperties[] {
  return Array.from({ length: 72 }, (_, i) => {
    const side = i % 2 === 0 ? 1 : -1;
    const r = ((37 * i) % 71) / 70;
    return {
      "--confetti-colour": CONFETTI_COLOURS[i % CONFETTI_COLOURS.length],
      "--confetti-travel": `${side * (12 + r * 60)}vw`,
      "--confetti-drift": `${side * (20 + r * 68)}vw`,
      "--confetti-rise": `${-(36 + ((19 * i) % 42))}vh`,
      "--confetti-rotation": `${side * (360 + 29 * i)}deg`,
      animationDelay: `${(i % 12) * 16}ms`,
      animationDuration: `${2600 + ((31 * i) % 1000)}ms`,
    } as CSSProperties;
  });
}

function Confetti() {
  const [reduced] = useState(() => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  if (reduced) return null;
  return (
    <div className="pro-confetti" aria-hidden="true">
      {confettiPieces().map((style, index) => (
        <span key={index} className={index % 2 === 0 ? "pro-confetti-piece is-left" : "pro-confetti-piece is-right"} style={style} />
      ))}
    </div>
  );
}
