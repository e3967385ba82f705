// The About window's view.
import { ViewPlaceholder } from "../controls/ViewPlaceholder";
import { usePresentWindow } from "../shared/presentWindow";

export function AboutApp() {
  usePresentWindow(true);
  return <ViewPlaceholder title="Kestro" text="Kestro, a desktop assistant for live conversations and on-screen tasks." />;
}
