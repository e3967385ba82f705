// The Settings window's view. Until its panels arrive it says plainly what this build does.
import { ViewPlaceholder } from "../controls/ViewPlaceholder";
import { usePresentWindow } from "../shared/presentWindow";

export function SettingsApp() {
  usePresentWindow(true);
  return <ViewPlaceholder title="Settings" text="Settings are stored and applied; their page is not built yet." />;
}
