// Where the speech pipeline of a Listen session stands: whether speech is being heard now, how far
// speech has been queued for transcription and how far it has been transcribed. Created by the
// Listen start and shared by the segmenter, the decoder and the rest of the session; readers never
// take a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <variant>

#include "base/async/watch.h"

namespace kestro::voice {

struct SpeechActivity {
  // The segmenter is inside a speech segment.
  std::atomic<bool> speaking{false};
  // The largest end (ms on the capture clock) of any speech queued for transcription.
  std::atomic<std::uint64_t> queued_through{0};
  // The largest end (ms on the capture clock) of any speech the decoder has finished with.
  std::atomic<std::uint64_t> decoded_through{0};
  // Signalled when `speaking` changes and after `decoded_through` rises; subscribe to wait.
  async::WatchSender<std::monostate> changes = async::watch(std::monostate{}).first;

  void signal() { changes.send_replace(std::monostate{}); }

  // Sets `speaking`; signals when that changed it.
  void set_speaking(bool value) {
    if (speaking.exchange(value) != value) signal();
  }
  // Raises `queued_through` to `end_ms` (no signal).
  void raise_queued_through(std::uint64_t end_ms) { raise(queued_through, end_ms); }
  // Raises `decoded_through` to `end_ms`, then signals.
  void raise_decoded_through(std::uint64_t end_ms) {
    raise(decoded_through, end_ms);
    signal();
  }

 private:
  static void raise(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
    std::uint64_t seen = cell.load(std::memory_order_acquire);
    while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
    }
  }
};

}  // namespace kestro::voice
