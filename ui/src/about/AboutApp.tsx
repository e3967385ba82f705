// The About window's view: the About content for the signed-in account's tier, presented once the
// account is known. Escape closes the window.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";

import { useAccountSession } from "../clients/accountSession";
import { closeCurrentWindow } from "../shared/closeWindow";
import { usePresentWindow } from "../shared/presentWindow";
import { AboutContent, AboutFooter, useWindowTitle } from "./AboutDetails";
import "./about.css";

export function AboutApp() {
  const { t } = useTranslation();
  useWindowTitle(t("about.title"));
  const session = useAccountSession();
  usePresentWindow(!session.loading);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      closeCurrentWindow();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const customTitlebar = new URLSearchParams(window.location.search).get("customTitlebar") === "1";
  return (
    <div className={customTitlebar ? "about-window about-window--titlebar" : "about-window"}>
      {customTitlebar ? (
        <header className="about-titlebar" data-drag-region>
          {t("about.title")}
        </header>
      ) : null}
      <main className="about-main">
        {session.loading ? null : (
          <AboutContent tier={session.account?.entitlement?.tier}>
            <AboutFooter />
          </AboutContent>
        )}
      </main>
    </div>
  );
}
