// The Settings window steps aside while the workspace shows the upgrade dialog: it is hidden
// while the dialog is up and comes back when the dialog closes, with the focus when the dialog
// was asked for from Settings. A Settings window still loading when the dialog opens is not shown
// at its first render but when the dialog closes.
//
// The record is the windows component's (WindowFlows::settings_aside). Every operation runs on the
// main thread and changes the record before a window is shown or hidden, never while.
#pragma once

#include "base/core/result.h"
#include "framework/window.h"
#include "src/windows/window_flows.h"
#include "src/windows/windows_context.h"

namespace kestro::windows::settings_aside {

// A copy of the record.
State current(const WindowsContext& context);

// The dialog is about to be shown. A visible Settings window is hidden and remembered; one being
// created is remembered as loading. A failed visibility query or hide is returned (after a failed
// hide the phase is idle again).
Status step_aside(const WindowsContext& context, bool from_settings);

// The dialog closed. With `restore`, a Settings window that stepped aside comes back (with the
// focus when the dialog was asked for from Settings), and one that rendered while the dialog was
// up is shown with the focus. The phase is idle afterwards, whatever happens.
Status dialog_closed(const WindowsContext& context, bool restore);

// The Settings page reported its first render: shown with the focus, unless the dialog is up
// since before the page rendered.
Status present(const WindowsContext& context, framework::Window& settings);

// The user asked for Settings: a dialog that is up no longer keeps it hidden or brings it back.
void opened_by_user(const WindowsContext& context);

// The creation of the Settings window begins, or failed.
void mark_creating(const WindowsContext& context);
void clear_creating(const WindowsContext& context);

// Sign-out; the Settings window was destroyed. Every field back to its start value.
void reset(const WindowsContext& context);
void destroyed(const WindowsContext& context);

// Brings the Settings window forward. With `activate` it is shown and given the focus at once;
// without, a task on the main thread shows it without taking the focus from the workspace (a
// failure there is logged). When the workspace exists, Settings is then kept above it (a task on
// the main thread; a failure there is logged). A failure to post a task is returned.
Status show(const WindowsContext& context, framework::Window& settings, bool activate);

}  // namespace kestro::windows::settings_aside
