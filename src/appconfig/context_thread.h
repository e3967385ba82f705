// Start-up builds the application context on a thread of its own with an 8 MiB stack and waits
// for it; a context that cannot be built ends the process with one line on standard error and the
// exit status 101, before any window exists.
#pragma once

#include <cstddef>
#include <functional>

#include "base/core/result.h"
#include "src/appconfig/app_config.h"

namespace kestro::appconfig {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "kestro-context";
inline constexpr int kContextFailureExitCode = 101;

using ContextBuilder = std::function<Result<AppContext>()>;

// Runs `builder` on the context thread and returns what it built. Fails with kContextThreadFailed
// and the system's error when the thread cannot be started, and with kContextFailed and the reason
// when the builder fails or throws.
Result<AppContext> build_on_context_thread(ContextBuilder builder);

// The same; a failure is written to standard error as one line and ends the process with
// kContextFailureExitCode.
AppContext build_context_or_exit(ContextBuilder builder);

}  // namespace kestro::appconfig
