// Which view a window shows, from the page's `view` query parameter: "settings" and "about" exactly
// choose those views; any other value, or none, is the workspace ("main"). Each view is its own
// module, loaded with the modules and style sheets it depends on.
import type { ComponentType } from "react";

export type ViewName = "main" | "settings" | "about";

export function viewFromQuery(search: string): ViewName {
  const view = new URLSearchParams(search).get("view");
  return view === "settings" || view === "about" ? view : "main";
}

export type ViewLoader = (view: ViewName) => Promise<ComponentType>;

export const loadView: ViewLoader = (view) => {
  switch (view) {
    case "settings":
      return import("../settings/SettingsApp").then((module) => module.SettingsApp);
    case "about":
      return import("../about/AboutApp").then((module) => module.AboutApp);
    default:
      return import("../workspace/App").then((module) => module.App);
  }
};

/** A view module that failed to load renders as a component that throws that failure, so that
 * the window-error screen takes over. */
export function failedView(failure: unknown): ComponentType {
  return function FailedView(): never {
    throw failure;
  };
}
