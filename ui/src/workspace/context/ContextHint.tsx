// The one-time hint above the context form; the workspace shows it while the setting
// `application.contextHintDismissed` is false and sets the setting when it is dismissed. Right after
// onboarding it blinks for attention once.
import { X } from "lucide-react";
import { useTranslation } from "react-i18next";

export function ContextHint({ attention = false, onAttentionEnd, onDismiss }: { attention?: boolean; onAttentionEnd?: () => void; onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <div
      className={attention ? "context-hint context-hint-attention" : "context-hint"}
      onAnimationEnd={(event) => {
        if (attention && event.target === event.currentTarget) onAttentionEnd?.();
      }}
    >
      <p>{t("prompter.emptyHistory.contextHint")}</p>
      <button type="button" className="context-hint-dismiss" aria-label={t("prompter.emptyHistory.contextHintDismiss")} onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
