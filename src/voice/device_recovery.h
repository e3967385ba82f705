// How long to wait before the native layer tries again to reopen an interrupted audio device,
// and when to give up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::voice {

// The retries of one device interruption. Instants are on the monotonic clock.
struct RecoveryWindow {
  // The window of an ordinary interruption, and of the first one after a wake from sleep.
  static constexpr std::chrono::nanoseconds kSpan = std::chrono::seconds(10);
  static constexpr std::chrono::nanoseconds kSpanAfterWake = std::chrono::seconds(30);

  // The first failed reopen of the current interruption, if any.
  std::optional<std::chrono::nanoseconds> started;
  // Retry delays handed out so far.
  std::uint64_t attempts = 0;
  std::chrono::nanoseconds span = kSpan;

  // A reopen failed at `now`: the delay before the next attempt (250 ms, 500 ms, 1 s, then 2 s,
  // never past the end of the window), or none once the window is used up.
  std::optional<std::chrono::nanoseconds> failed(std::chrono::nanoseconds now);
};

// The failure code for a device that did not come back, from the native layer's last message.
std::string_view recovery_failure_code(std::string_view message);

}  // namespace kestro::voice
