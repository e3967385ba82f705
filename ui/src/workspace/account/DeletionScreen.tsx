// The account deletion screen: the phase of the deletion in progress, checked every 5 s until it
// has completed.
import { useTranslation } from "react-i18next";

import { AppButton } from "../../controls/AppButton";
import type { AccountDeletion } from "./accountDeletion";
import { useWindowResizeLock } from "./resizeLock";
import "./account.css";

const PHASES = new Set(["billing", "auth", "local_cleanup", "completed", "unconfirmed"]);

export function DeletionScreen({ deletion }: { deletion: AccountDeletion }) {
  const { t } = useTranslation();
  useWindowResizeLock();
  const phase = deletion.status?.phase ?? null;
  const finished = phase === "completed" || phase === "unconfirmed";
  const unfinished = deletion.error !== null || !!deletion.status?.error_code;
  return (
    <main className="sign-in-screen account-deletion-screen">
      <div className="sign-in-drag" data-drag-region="" />
      <section className="sign-in-content">
        <h1>{t("signIn.deletion.title")}</h1>
        <p role="status">{t(`signIn.deletion.${phase && PHASES.has(phase) ? phase : "unknown"}`)}</p>
        {unfinished ? <p role="alert">{t("signIn.deletion.unfinished")}</p> : null}
        {finished ? (
          <AppButton size="md" variant="primary" onClick={() => void deletion.dismiss()}>
            {t("signIn.deletion.return")}
          </AppButton>
        ) : (
          <AppButton size="md" onClick={deletion.refresh}>
            {t("signIn.deletion.refresh")}
          </AppButton>
        )}
      </section>
    </main>
  );
}
