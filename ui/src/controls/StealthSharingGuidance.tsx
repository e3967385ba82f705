import { useTranslation } from "react-i18next";

import "./controls.css";

/**
 * How to keep Kestro out of a shared screen. Stealth cannot hide a window from screen sharing on
 * this desktop, so the advice is to share a single window rather than the whole screen.
 */
export function StealthSharingGuidance() {
  const { t } = useTranslation();
  return (
    <span className="stealth-sharing-guidance">
      <strong>{t("stealthSharing.title")}</strong>
      {"\n"}
      <span>{t("stealthSharing.singleWindow")}</span>
      {"\n"}
      <span>{t("stealthSharing.check")}</span>
    </span>
  );
}
