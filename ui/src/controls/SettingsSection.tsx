import type { ReactNode } from "react";

import "./controls.css";

/** A settings section: its heading (title and description) above a bordered panel. */
export function SettingsSection({ title, description, children }: { title: ReactNode; description?: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-section">
      <header className="settings-section-heading">
        <h2>{title}</h2>
        {description ? <p>{description}</p> : null}
      </header>
      <div className="settings-section-panel">{children}</div>
    </section>
  );
}
