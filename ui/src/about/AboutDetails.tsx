// The About content and footer, shared by the About window and the Settings window's About tab,
// with the window-title hook both windows use.
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { AppIcon, TierBadge } from "../controls/AccountBadges";
import { toastMessageFromError } from "../controls/modeToast";
import { appVersion, supportEmail, websiteUrl } from "../controls/downloadPage";
import { invokeRaw, openExternal } from "../shared/ipc";
import "./about.css";

/** The platform named in bug reports. */
export const PLATFORM_NAME = "Linux";

/** The support address with the bug-report subject: the version (when known) and the platform. */
export function bugReportUrl(version: string | null, email = supportEmail, platform = PLATFORM_NAME): string {
  const details = [version ? `v${version}` : null, platform].filter(Boolean).join(", ");
  const subject = details ? `Kestro bug report (${details})` : "Kestro bug report";
  return `mailto:${email}?subject=${encodeURIComponent(subject)}`;
}

/** Sets the document title and the native window title whenever `title` changes. */
export function useWindowTitle(title: string): void {
  useEffect(() => {
    document.title = title;
    invokeRaw("plugin:window|set_title", { title }).catch((error: unknown) => console.error("Could not localize the window title", error));
  }, [title]);
}

function open(url: string): void {
  openExternal(url).catch((error: unknown) => console.error("Could not open a Kestro link", error));
}

/** Icon, name (with the PRO badge for PRO accounts), version and tagline, then the children. */
export function AboutContent({ tier, children }: { tier: "free" | "pro" | null | undefined; children?: ReactNode }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    appVersion().then(
      (read) => current && setVersion(read),
      (error: unknown) => console.error("Could not read the Kestro version", error),
    );
    return () => {
      current = false;
    };
  }, []);
  return (
    <div className="about-content">
      <div className="about-icon">
        <AppIcon size={72} />
      </div>
      <div className="about-name">
        <h1>{t("about.name")}</h1>
        {tier === "pro" ? <TierBadge tier="pro" /> : null}
      </div>
      <p className="about-version">{t("about.version", { version: version ?? "…" })}</p>
      <p className="about-tagline">{t("about.tagline")}</p>
      {children}
    </div>
  );
}

function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  const click = (event: MouseEvent) => {
    event.preventDefault();
    open(href);
  };
  return (
    <a className="about-link" href={href} onClick={click}>
      {children}
    </a>
  );
}

/** The links (the website; with `showSupport` also support and bug report) and the notice line.
 * When no mail program opens a support link, the opener's failure is shown with the support
 * address to copy. */
export function AboutFooter({ showSupport = false }: { showSupport?: boolean }) {
  const { t } = useTranslation();
  const [mailFailure, setMailFailure] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const openMail = (url: string) => {
    openExternal(url).then(
      () => setMailFailure(null),
      (error: unknown) => {
        console.error("Could not open a Kestro link", error);
        setCopied(false);
        setMailFailure(toastMessageFromError(error, t("about.mail.noReason"), 240));
      },
    );
  };
  const contactSupport = (event: MouseEvent) => {
    event.preventDefault();
    openMail(`mailto:${supportEmail}`);
  };
  const reportBug = (event: MouseEvent) => {
    event.preventDefault();
    appVersion().then(
      (version) => openMail(bugReportUrl(version)),
      () => openMail(bugReportUrl(null)),
    );
  };
  const copyAddress = () => {
    const write = navigator.clipboard?.writeText?.(supportEmail) ?? Promise.reject(new Error("no clipboard"));
    write.then(
      () => setCopied(true),
      (error: unknown) => console.error("Could not copy the support address", error),
    );
  };
  return (
    <footer className="about-footer">
      <nav className="about-links">
        <ExternalLink href={websiteUrl}>{new URL(websiteUrl).hostname}</ExternalLink>
        {showSupport ? (
          <>
            <a className="about-link" href={`mailto:${supportEmail}`} onClick={contactSupport}>
              {t("about.contactSupport")}
            </a>
            <a className="about-link" href={`mailto:${supportEmail}`} onClick={reportBug}>
              {t("about.reportBug")}
            </a>
          </>
        ) : null}
      </nav>
      {mailFailure !== null ? (
        <div className="about-mail-failure">
          <p role="alert">{t("about.mail.failed", { reason: mailFailure })}</p>
          <p className="about-mail-address">
            <span>{t("about.mail.writeTo")}</span> <span data-selectable-text>{supportEmail}</span>
            <button type="button" className="about-mail-copy" onClick={copyAddress}>
              {t(copied ? "about.mail.copied" : "about.mail.copy")}
            </button>
          </p>
        </div>
      ) : null}
      <p className="about-notice">{t("about.notice")}</p>
    </footer>
  );
}
