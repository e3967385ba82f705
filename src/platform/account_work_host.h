// What the account platform asks of the features that work for the account, which belong to
// later subsystems: sign-out stops them before it changes the account. The shell implements it
// over the running application.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "base/core/result.h"

namespace kestro::platform {

class AccountWorkHost {
 public:
  // The outcome of stopping listen: the stop's own status, and the stopped session's cloud end
  // (empty when no session ran). Sign-out waits for that end at most 4 s; it goes on without it.
  struct ListenStop {
    Status stopped;
    std::function<asio::awaitable<void>()> end_cloud;
  };

  virtual ~AccountWorkHost() = default;
  // Stops a running listen session (its capture, its status) without ending it on the platform.
  // For sign-out the end does not wait for the account gate (sign-out changes the account only
  // after it) and gives up after 4 s; account deletion's end is the ordinary background end.
  virtual asio::awaitable<ListenStop> stop_listen(bool sign_out) = 0;
  // Signals a running capture analysis to stop; whether one was running. Never fails.
  virtual bool cancel_capture_analysis() = 0;
  // Signals every running cloud action to stop and returns at once.
  virtual Status cancel_cloud_actions() = 0;
};

}  // namespace kestro::platform
