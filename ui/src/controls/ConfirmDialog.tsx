import { Dialog } from "@base-ui/react/dialog";
import { useEffect, useRef, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "./AppButton";
import { useDialogAnalytics } from "./analyticsHooks";
import "./controls.css";

export interface ConfirmDialogProps {
  analyticsId: string;
  title: ReactNode;
  description: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel?: ReactNode;
  confirmDisabled?: boolean;
  error?: ReactNode;
  isBusy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  /** Where focus goes when the dialog closes; the element focused when it opened otherwise. */
  returnFocus?: HTMLElement | null;
  /** Content shown below the description. */
  children?: ReactNode;
}

// Where Enter belongs to the focused element itself rather than to the dialog's primary button.
const KEEPS_ENTER = 'textarea, select, [contenteditable=""], [contenteditable="true"], [role="combobox"], [role="listbox"], [role="menu"]';

/** A modal confirmation: the form's primary button (or Enter) confirms; the cancel button, Escape
 * and a click outside dismiss. While busy it can be neither confirmed nor dismissed. */
export function ConfirmDialog({
  analyticsId,
  title,
  description,
  confirmLabel,
  cancelLabel,
  confirmDisabled = false,
  error,
  isBusy = false,
  onConfirm,
  onCancel,
  returnFocus,
  children,
}: ConfirmDialogProps) {
  const report = useDialogAnalytics(analyticsId);
  const popup = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  if (opener.current === null) opener.current = returnFocus ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);

  useEffect(() => {
    const target = opener.current;
    return () => {
      if (target?.isConnected) target.focus();
    };
  }, []);

  const dismiss = () => {
    if (isBusy) return;
    report("dismiss");
    onCancel();
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (isBusy || confirmDisabled) return;
    report("confirm");
    onConfirm();
  };
  const pressPrimaryOnEnter = (event: KeyboardEvent) => {
    if (event.key !== "Enter" || event.repeat || event.nativeEvent.isComposing) return;
    if (event.shiftKey || event.altKey || event.ctrlKey || event.metaKey) return;
    const target = event.target as HTMLElement;
    if (target.isContentEditable || target.closest(KEEPS_ENTER)) return;
    if (target.closest('[role="alertdialog"], [role="dialog"]') !== popup.current) return;
    event.preventDefault();
    const button = primary.current;
    if (button && !button.disabled) button.click();
  };

  return (
    <Dialog.Root
      open
      modal
      disablePointerDismissal={isBusy}
      onOpenChange={(open) => {
        if (!open) dismiss();
      }}
    >
      <Dialog.Portal>
        <Dialog.Backdrop className="app-dialog-backdrop" />
        <div className="app-dialog-viewport">
          <Dialog.Popup ref={popup} role="alertdialog" className="app-dialog" onKeyDown={pressPrimaryOnEnter}>
            <form onSubmit={submit}>
              <Dialog.Title render={<h2 />}>{title}</Dialog.Title>
              <Dialog.Description className="app-dialog-description">{description}</Dialog.Description>
              {children}
              {error ? (
                <p role="alert" className="app-dialog-error">
                  {error}
                </p>
              ) : null}
              <footer>
                {cancelLabel ? (
                  <AppButton onClick={dismiss} disabled={isBusy}>
                    {cancelLabel}
                  </AppButton>
                ) : null}
                <AppButton ref={primary} type="submit" variant="primary" disabled={isBusy || confirmDisabled}>
                  {confirmLabel}
                </AppButton>
              </footer>
            </form>
          </Dialog.Popup>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** Asks before Stealth is turned off. */
export function StealthDisableDialog({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  const { t } = useTranslation();
  return (
    <ConfirmDialog
      analyticsId="stealth_disable"
      title={t("stealthDisable.title")}
      description={t("stealthDisable.description")}
      confirmLabel={t("stealthDisable.confirm")}
      cancelLabel={t("stealthDisable.cancel")}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
