// The parts of browser sign-in that linking a further identity shares: the pending attempt in the
// credential store, and the callback server's task that completes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/account/browser_callback.h"
#include "src/account/credentials.h"
#include "src/account/platform_store.h"
#include "src/platform/account_commands.h"

namespace kestro::platform {

// How long a browser attempt waits for its callback, in seconds.
inline constexpr std::uint64_t kBrowserAttemptLifetime = 300;

// The pending attempt's expiry (Unix seconds), or none; a stale attempt and its server are cleared.
asio::awaitable<Result<std::optional<std::uint64_t>>> pending_browser_attempt(std::shared_ptr<PlatformStore> store,
                                                                              SystemCredentials credentials);

// Starts the callback server's task in the store's slot: it serves the one callback, completes
// the attempt, tells the windows and brings the workspace forward.
asio::awaitable<void> start_callback_task(PlatformContext context, std::shared_ptr<BrowserCallback> server);

}  // namespace kestro::platform
