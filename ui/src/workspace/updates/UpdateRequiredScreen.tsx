// The screen of a version the platform no longer serves: it looks for the update at once,
// downloads it without asking and offers the restart into it.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../../controls/AppButton";
import { downloadPageLabelKey, openDownloadPage } from "../../controls/downloadPage";
import { useAppUpdate, type UpdateScheduler } from "./useAppUpdate";

const confirmAtOnce = () => Promise.resolve(true);
const nothingToPrepare = () => Promise.resolve();

export function UpdateRequiredScreen({ scheduler }: { scheduler?: UpdateScheduler }) {
  const { t } = useTranslation();
  const update = useAppUpdate({ automaticallyDownload: true, confirmRestart: confirmAtOnce, prepareForRestart: nothingToPrepare }, scheduler);
  const { check } = update;
  useEffect(() => {
    void check(true);
  }, [check]);

  const shown = update.status ?? update.state;
  let body;
  switch (shown?.status ?? "hidden") {
    case "hidden":
    case "checking":
      body = <p role="status">{t("updates.required.checking")}</p>;
      break;
    case "available":
    case "downloading":
      body = (
        <p role="status">
          {shown?.progress === null || shown?.progress === undefined
            ? t("updates.required.downloading", { version: shown?.version })
            : t("updates.required.downloadingProgress", { version: shown.version, progress: shown.progress })}
        </p>
      );
      break;
    case "ready":
      body = (
        <AppButton variant="primary" size="md" onClick={() => void update.runUpdateAction()}>
          {t("updates.required.restart")}
        </AppButton>
      );
      break;
    case "error":
      body = (
        <AppButton variant="primary" size="md" onClick={() => void check(true)}>
          {t("updates.required.tryAgain")}
        </AppButton>
      );
      break;
    default:
      body = (
        <AppButton variant="primary" size="md" onClick={() => void openDownloadPage()}>
          {t(downloadPageLabelKey)}
        </AppButton>
      );
  }
  return (
    <div className="update-required-screen">
      <h1>{t("updates.required.title")}</h1>
      <p>{t("updates.required.text")}</p>
      {body}
    </div>
  );
}
