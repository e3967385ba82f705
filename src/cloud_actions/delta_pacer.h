// The coalescing of streamed text on its way to the front end. A stream may send its text in any
// number of pieces; the front end gets the first at once, then at most one message per interval
// (a frame or two of the page) with all the text since the previous one, so that a flood of tiny
// deltas costs it no more than a steady stream. Used by the cloud actions' event streams and the
// own-key engine's completion streams.
//
//   DeltaPacer pacer(timers, &sink);
//   race(read_the_stream(&pacer), pacer.run());   // the reader calls pacer.add(delta)
//   pacer.flush();                                // what is still held, before the outcome
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/timers.h"
#include "base/core/result.h"
#include "src/cloud_actions/action_records.h"

namespace kestro::cloud_actions {

// Where progress messages go. An error means the receiver is gone (the front end's window or page
// went away): the work is then no longer wanted.
using ProgressSink = std::function<Status(const ActionProgress&)>;

// How often at most deltas reach the progress sink.
inline constexpr std::chrono::milliseconds kDeltaInterval{32};

// Deltas on their way to the progress sink, coalesced: the first at once, later ones at most one
// message per kDeltaInterval of `timers`, each with the text of every delta since the previous
// message (a message after a "reset" delta is itself a reset, with the text from that delta on).
// Used from one strand: by the reader of a stream and by run(), the two branches of one race.
class DeltaPacer {
 public:
  // `progress` must outlive the pacer.
  DeltaPacer(async::Timers& timers, const ProgressSink* progress) : timers_(timers), progress_(progress) {}

  // Holds the delta with the text held before it, then sends it all when the last message went
  // out at least an interval ago (or none did).
  Status add(ProgressDelta delta);

  // Sends what is held, if anything.
  Status flush();

  // Sends held text once its interval has passed. Ends only when a message finds no receiver.
  asio::awaitable<void> run();

 private:
  async::Timers& timers_;
  const ProgressSink* progress_;
  std::optional<ProgressDelta> held_;
  std::optional<async::Timers::Duration> sent_at_;
  async::Notify wake_;
};

}  // namespace kestro::cloud_actions
