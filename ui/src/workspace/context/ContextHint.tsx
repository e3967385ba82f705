// The one-time hint above the context form; the workspace shows it while the setting
// `application.contextHintDismissed` is false and sets the setting when it is dismissed.
import { X } from "lucide-react";
import { useTranslation } from "react-i18next";

export function ContextHint({ attention = false, onDismiss }: { attention?: boolean; onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <div className={attention ? "context-hint context-hint-attention" : "context-hint"}>
      <p>{t("prompter.emptyHistory.contextHint")}</p>
      <button type="button" className="context-hint-dismiss" aria-label={t("prompter.emptyHistory.contextHintDismiss")} onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
