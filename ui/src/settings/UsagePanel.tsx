// The credit usage of an account: one line in compact form, else the section with a meter.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import type { AccountRecord } from "../clients/accountSession";

/** The remaining credits as shown: no decimals, and "<1" for a balance between 0 and 1. */
export function formatRemaining(remaining: number | null | undefined, language: string): string {
  const format = new Intl.NumberFormat(language, { maximumFractionDigits: 0 });
  const value = remaining ?? 0;
  if (value > 0 && value < 1) return `<${format.format(1)}`;
  return format.format(value);
}

export function UsagePanel({ account, compact = false, children }: { account: AccountRecord; compact?: boolean; children?: ReactNode }) {
  const { t, i18n } = useTranslation();
  const credits = account.entitlement?.credits;
  if (!credits) return <p className="account-muted">{t("account.usage.unavailable")}</p>;
  const remaining = formatRemaining(credits.remaining, i18n.language);
  const limit = new Intl.NumberFormat(i18n.language, { maximumFractionDigits: 0 }).format(credits.limit);
  if (compact) return <span>{credits.is_unlimited ? t("account.usage.unlimited") : t("account.usage.compact", { remaining, limit })}</span>;
  const r = credits.remaining ?? 0;
  const fill = credits.is_unlimited ? 1 : credits.limit === 0 ? 0 : Math.min(1, Math.max(0, r / credits.limit));
  return (
    <section className="account-section">
      <h2>{t("account.usage.title")}</h2>
      <p className="account-muted">{t("account.usage.description")}</p>
      <div className="account-usage-box">
        <div className="account-usage-row">
          <span>{t("account.usage.credits")}</span>
          <span>{credits.is_unlimited ? t("account.usage.unlimited") : t("account.usage.value", { remaining, limit })}</span>
        </div>
        <div
          className="account-meter"
          {...(credits.is_unlimited
            ? {}
            : { role: "meter", "aria-label": t("account.usage.credits"), "aria-valuemin": 0, "aria-valuemax": credits.limit === 0 ? 1 : credits.limit, "aria-valuenow": Math.max(0, r) })}
        >
          <div className="account-meter-fill" style={{ width: `${fill * 100}%` }} />
        </div>
        {children}
      </div>
    </section>
  );
}
