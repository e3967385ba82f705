// The application's page until the workspace, Settings and About views arrive: it names its view,
// says plainly what this build does, and tells the native side when the workspace has rendered,
// as the real workspace does, so that the window appears as soon as it is ready.
import { currentWindowLabel, errorCode, invoke } from "./framework/ipc";
import { summaryFor, viewFromQuery } from "./view";

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 0);
  });
}

// The workspace's first-render handshake: present once the page's content is in place, reveal
// two drawn frames later. A hidden window draws no frames (the web engine holds animation frames
// back until it is shown), so the presentation waits for a task turn, not for a frame.
export async function presentWorkspace(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 0));
  await invoke<boolean>("present_workspace_window");
  await nextFrame();
  await nextFrame();
  await invoke("reveal_workspace_window");
}

// Fills the page for the view of `search`; the workspace window then presents itself. Resolves
// once the handshake is over (at once for the other views).
export async function startPage(search: string): Promise<void> {
  const view = viewFromQuery(search);
  const summary = document.getElementById("summary");
  if (summary) summary.textContent = summaryFor(view);
  if (view !== "main" || currentWindowLabel() !== "main") return;
  try {
    await presentWorkspace();
  } catch (error) {
    console.error(`present_workspace_window: ${String(errorCode(error))}`);
  }
}
