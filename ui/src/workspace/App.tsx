// The workspace window's view. Until its screens arrive it says plainly what this build does.
import { ViewPlaceholder } from "../controls/ViewPlaceholder";
import { usePresentWindow } from "../shared/presentWindow";

export function App() {
  usePresentWindow(true, "workspace");
  return (
    <ViewPlaceholder
      title="Kestro"
      text="The workspace is not built yet. Kestro keeps its settings, updates itself and lives in the tray."
    />
  );
}
