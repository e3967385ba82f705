// The front-end update events between the workspace and the Settings window, named once so that
// both views use the same strings.
import type { EventName } from "../shared/events";

export const APP_UPDATE_ACTION_REQUESTED = "app-update-action-requested" satisfies EventName;
export const APP_UPDATE_STATUS_REQUESTED = "app-update-status-requested" satisfies EventName;
export const APP_UPDATE_CHECK_REQUESTED = "app-update-check-requested" satisfies EventName;
export const APP_UPDATE_STATUS_CHANGED = "app-update-status-changed" satisfies EventName;
