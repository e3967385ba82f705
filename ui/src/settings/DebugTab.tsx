// The debug pane, shown only when debug_backend_status answers a record (a debug build): the
// account's AI routing on the platform and the own-key providers.
import { AiRoutingSection } from "./AiRoutingSection";
import { OwnKeySection } from "./OwnKeySection";
import "./debug.css";

export function DebugTab() {
  return (
    <div className="settings-pane settings-pane--debug">
      <AiRoutingSection />
      <OwnKeySection />
    </div>
  );
}
