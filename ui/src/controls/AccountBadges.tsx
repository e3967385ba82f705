import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";

import "./controls.css";

// The page's theme is the entry's `dark` class on the document element.
function subscribeToTheme(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  return () => observer.disconnect();
}
const pageIsDark = () => document.documentElement.classList.contains("dark");

/** The application icon, light or dark with the page's theme; hidden from assistive technology. */
export function AppIcon({ size = 48, className }: { size?: number; className?: string }) {
  const dark = useSyncExternalStore(subscribeToTheme, pageIsDark);
  const [plate, mark] = dark ? ["#1d1d1f", "#f5f5f7"] : ["#f5f5f7", "#1d1d1f"];
  return (
    <svg className={["app-icon", className].filter(Boolean).join(" ")} data-theme={dark ? "dark" : "light"} width={size} height={size} viewBox="0 0 48 48" aria-hidden="true">
      <rect x="2" y="2" width="44" height="44" rx="11" fill={plate} />
      <path d="M16 12v24M16 24l14-12M20 21l12 15" stroke={mark} strokeWidth="4" strokeLinecap="round" strokeLinejoin="round" fill="none" />
    </svg>
  );
}

/** The plan badge: "Free" or "PRO". */
export function TierBadge({ tier }: { tier: "free" | "pro" }) {
  const { t } = useTranslation();
  return <span className={`tier-badge tier-badge--${tier}`}>{t(`account.tiers.${tier}`)}</span>;
}
