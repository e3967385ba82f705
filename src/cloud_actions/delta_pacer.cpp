/*
 * Merges deltas into one held message, which add() sends when the interval allows and run() sends
 * later if no further delta comes to trigger it.
 */
#include "src/cloud_actions/delta_pacer.h"

#include <utility>

#include "base/async/time.h"
#include "src/cloud_actions/event_grammar.h"

namespace kestro::cloud_actions {

Status DeltaPacer::add(ProgressDelta delta) {
  if (!held_) wake_.notify_one();
  hold_delta(held_, std::move(delta));
  if (sent_at_ && timers_.now() - *sent_at_ < kDeltaInterval) return {};
  return flush();
}

Status DeltaPacer::flush() {
  if (!held_) return {};
  ActionProgress message{std::move(*held_)};
  held_.reset();
  sent_at_ = timers_.now();
  return (*progress_)(message);
}

asio::awaitable<void> DeltaPacer::run() {
  while (true) {
    if (!held_) {
      auto waking = wake_.notified();
      co_await std::move(waking);
      continue;
    }
    // Text is held only after a message went out.
    auto pausing = async::sleep_until(timers_, *sent_at_ + kDeltaInterval);
    co_await std::move(pausing);
    // Both are checked again because add() or flush() may have sent during the sleep, which leaves
    // nothing held or starts a new interval.
    if (held_ && timers_.now() - *sent_at_ >= kDeltaInterval && !flush().ok()) co_return;
  }
}

}  // namespace kestro::cloud_actions
