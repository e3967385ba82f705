// Which view a window shows: the `view` query parameter, "settings" or "about" exactly, else
// the workspace ("main").
export type ViewName = "main" | "settings" | "about";

export function viewFromQuery(search: string): ViewName {
  const view = new URLSearchParams(search).get("view");
  return view === "settings" || view === "about" ? view : "main";
}
