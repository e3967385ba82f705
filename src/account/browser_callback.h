// The loopback callback server of browser sign-in: a small HTTP server on 127.0.0.1 that the
// browser is sent back to at the end of a sign-in. It answers exactly one acceptable callback
// (GET of its own random path), hands the configured redirect URI carrying the callback's query
// to a handler, and sends the browser to a result page of the product website. Everything else
// it sees gets the failure page or is closed unanswered.
//
//   auto server = KESTRO_TRY(BrowserCallback::prepare(config, runtime.executor()));
//   std::string redirect_to = server->loopback_url();        // passed to the auth service
//   auto done = co_await serve(server, complete_callback);   // none when no callback came
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/async/mutex.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "base/url/url.h"
#include "src/account/callback_request.h"
#include "src/account/platform_config.h"

namespace kestro::platform {

inline constexpr std::array<std::uint16_t, 4> kCallbackPorts = {55326, 47326, 44326, 41326};
inline constexpr std::chrono::seconds kCallbackWait{300};
inline constexpr std::chrono::seconds kCallbackHeadTime{5};
inline constexpr std::size_t kCallbackReadPiece = 1024;
// Connections sending their request head at once; a newer one closes the oldest of them.
inline constexpr std::size_t kCallbackConnections = 16;
inline constexpr std::string_view kSignedInPage = "/auth/signed-in";
inline constexpr std::string_view kSignInFailedPage = "/auth/sign-in-failed";

// The whole answer to the browser: a 303 to `page`, then the connection is closed.
std::string redirect_reply(std::string_view page);

class BrowserCallback {
 public:
  // Binds a listener on 127.0.0.1, on the first free of `ports`; CALLBACK_PORT_UNAVAILABLE (with a
  // report of every system error) when none is free.
  static Result<std::shared_ptr<BrowserCallback>> prepare(const PlatformConfig& config, asio::any_io_executor executor,
                                                          std::span<const std::uint16_t> ports = kCallbackPorts);

  // "http://127.0.0.1:PORT/auth/callback/<uuid>".
  std::string loopback_url() const { return loopback_.href(); }
  std::uint16_t port() const { return port_; }

  // Where the browser goes after a success or a failure.
  std::string success_page() const;
  std::string failure_page() const;

 private:
  friend asio::awaitable<std::optional<Status>> serve(std::shared_ptr<BrowserCallback> server,
                                                      std::function<asio::awaitable<Status>(url::Url)> handler,
                                                      async::TaskScope& connections);
  BrowserCallback(asio::ip::tcp::acceptor acceptor, std::uint16_t port, url::Url loopback, url::Url redirect)
      : acceptor_(std::move(acceptor)), port_(port), loopback_(std::move(loopback)), redirect_(std::move(redirect)) {}

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  url::Url loopback_;
  url::Url redirect_;
};

// Waits up to 300 s (on the runtime's timers) for the first acceptable callback, calls `handler`
// with its URL and answers the browser with the success or failure page; the handler's result, or
// none when no callback came. The listener is closed when it returns. Each connection is screened
// (its request head read, at most 5 s) by a task of `connections`.
asio::awaitable<std::optional<Status>> serve(std::shared_ptr<BrowserCallback> server,
                                             std::function<asio::awaitable<Status>(url::Url)> handler,
                                             async::TaskScope& connections);

// The slot of the running callback server: at most one runs at a time.
class CallbackTask {
 public:
  // Runs `body` on `runtime` and keeps its handle; a handle already there is dropped without
  // stopping its task (callers stop it first).
  asio::awaitable<void> start(async::Runtime& runtime, asio::awaitable<void> body);
  // Takes the handle out; aborts its task and waits until it has ended.
  asio::awaitable<void> stop();
  // A handle is there and its task has not ended.
  asio::awaitable<bool> is_listening();

 private:
  struct Running {
    async::JoinHandle<void> handle;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  async::Mutex<std::optional<Running>> slot_;
};

}  // namespace kestro::platform
