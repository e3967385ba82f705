/*
 * Polls a shared peak cell on a timer and forwards the readings as events, racing a stop signal
 * against each tick. Reading the cell also empties it, so a peak is reported at most once. The
 * outer coroutine owns the arguments that the inner loop borrows by reference, and awaits it to
 * the end so that they outlive it.
 */
#include "src/voice/audio/level_meter.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"

namespace kestro::voice::level_meter {
namespace {

constexpr std::uint32_t kSignBit = 0x8000'0000u;

// The f32 as the double that prints as its shortest decimal form.
double shortest(float value) {
  char text[32];
  // Widening 0.1f directly would print as 0.10000000149011612; going through the text "0.1" gives
  // the double 0.1. The last byte stays free for the terminator strtod needs.
  auto written = std::to_chars(text, text + sizeof text - 1, value);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

asio::awaitable<void> stream(const EmitToMain& emit, const std::string& session_id, CaptureCells& cells,
                             async::WatchReceiver<bool>& stop) {
  async::Interval interval(kPeriod);
  bool zero = true;
  if (*stop.borrow()) co_return;
  while (true) {
    auto ticking = interval.tick();
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(ticking), std::move(stopping));
    if (raced.index() == 1) {
      if (!std::get<1>(raced).ok() || *stop.borrow()) co_return;
      continue;
    }
    const std::uint32_t bits = cells.level.exchange(0, std::memory_order_acq_rel);
    // Masking the sign bit makes -0.0 count as silence too.
    const bool silent = (bits & ~kSignBit) == 0;
    if (silent && zero) continue;
    if (emit) (void)emit(kAudioLevelEvent, level_event(session_id, level_from_bits(bits)));
    zero = silent;
  }
}

}  // namespace

json::Value level_event(std::string_view session_id, float level) {
  return json::Value{{"sessionId", session_id}, {"level", shortest(level)}};
}

asio::awaitable<void> run(EmitToMain emit, std::string session_id, std::shared_ptr<CaptureCells> cells,
                          async::WatchReceiver<bool> stop) {
  auto streaming = stream(emit, session_id, *cells, stop);
  co_await std::move(streaming);
}

}  // namespace kestro::voice::level_meter
