// Which view a window shows: the `view` query parameter, "settings" or "about" exactly, else
// the workspace ("main").
export type ViewName = "main" | "settings" | "about";

export function viewFromQuery(search: string): ViewName {
  const view = new URLSearchParams(search).get("view");
  return view === "settings" || view === "about" ? view : "main";
}

// What the page says while its view is not built: what the program does today, without claiming
// more.
export function summaryFor(view: ViewName): string {
  switch (view) {
    case "settings":
      return "Settings are stored and applied; their page is not built yet.";
    case "about":
      return "Kestro, a desktop assistant for live conversations and on-screen tasks.";
    default:
      return "The workspace is not built yet. Kestro keeps its settings, updates itself and lives in the tray.";
  }
}
