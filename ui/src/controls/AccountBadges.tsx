import { useTranslation } from "react-i18next";

import { usePageDark } from "../shared/theme";

import darkIcon from "./app-icon-dark.png";
import lightIcon from "./app-icon-light.png";
import "./controls.css";

/** The application icon, light or dark with the page's theme; hidden from assistive technology. */
export function AppIcon({ size = 48, className }: { size?: number; className?: string }) {
  const dark = usePageDark();
  return (
    <img
      className={["app-icon", className].filter(Boolean).join(" ")}
      data-theme={dark ? "dark" : "light"}
      src={dark ? darkIcon : lightIcon}
      width={size}
      height={size}
      alt=""
      aria-hidden="true"
      draggable={false}
    />
  );
}

/** The plan badge: "Free" or "PRO". */
export function TierBadge({ tier }: { tier: "free" | "pro" }) {
  const { t } = useTranslation();
  return <span className={`tier-badge tier-badge--${tier}`}>{t(`account.tiers.${tier}`)}</span>;
}
