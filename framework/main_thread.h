// The main thread: the thread that runs the GTK main loop. Window and webview work happens only
// there; doing it elsewhere is a programming error that stops the process.
#pragma once

namespace kestro::framework {

// Records the calling thread as the main thread. The application does this when it is built and
// again when its loop starts.
void mark_main_thread();

// True on the thread recorded by mark_main_thread (false before any thread was recorded).
bool is_main_thread();

// Stops the process with `what` on standard error when called off the main thread.
void assert_main_thread(const char* what);

// What assert_main_thread says of a window operation called off the main thread.
inline constexpr const char* kWindowOffMainThread = "window operations must run on the main thread";

}  // namespace kestro::framework
