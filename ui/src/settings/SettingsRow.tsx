import type { ReactNode } from "react";

/** A settings row: title (with an optional hint), description and inline error on the left, the
 * control on the right. */
export function SettingsRow({ title, hint, description, error, children }: { title?: ReactNode; hint?: ReactNode; description?: ReactNode; error?: ReactNode; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        {title ? (
          <div className="settings-row-title">
            <span>{title}</span>
            {hint}
          </div>
        ) : null}
        {description ? <p className="settings-row-description">{description}</p> : null}
        {error ? (
          <p role="alert" className="settings-row-error">
            {error}
          </p>
        ) : null}
      </div>
      {children ? <div className="settings-row-control">{children}</div> : null}
    </div>
  );
}
