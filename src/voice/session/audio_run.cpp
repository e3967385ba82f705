/*
 * Runs the speech engine of one live session next to its watchers and turns an unexpected end into
 * the end of the session. The watchers are spawned first and only the engine is awaited; they
 * share the run's capture cells and stop signal with it. The session can be ended from here in two
 * ways: with an error when the engine returns unasked, or with a reason when the inactivity watch
 * has waited too long.
 */
#include "src/voice/session/audio_run.h"

#include <algorithm>
#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/voice/audio/level_meter.h"
#include "src/voice/cloud/lease.h"
#include "src/voice/session/stop.h"
#include "src/voice/session/transcription.h"

namespace kestro::voice {
namespace {

using std::chrono::nanoseconds;

// Kept as unsigned nanoseconds to compare directly with the host clock: 600 s is 600,000,000,000,
// which needs 64 bits.
constexpr std::uint64_t kInactivityLimitNs = static_cast<std::uint64_t>(nanoseconds(kInactivityLimit).count());

std::shared_ptr<const transcription::CloudSession> session_of(const ListenContext& context, const LiveRun& run) {
  TranscriptionContext transcribing{context};
  // The context's flags replace the default only when present, because transcribe reads through
  // this pointer without a null check.
  if (context.rejected_parts) transcribing.rejected = context.rejected_parts;
  return std::make_shared<const transcription::CloudSession>(transcription::CloudSession{
      .transcription = std::move(transcribing),
      .session_id = run.session_id,
      .language = run.language,
      .stop = run.stop,
      .owner = run.owner,
      .prefetcher = run.prefetcher,
  });
}

}  // namespace

asio::awaitable<void> run_transcription(ListenContext context, LiveRun run, EngineSeams seams) {
  // Taken before run.chunks is moved into the engine below; the watchers keep the cells through
  // this pointer.
  std::shared_ptr<CaptureCells> cells = run.chunks.shared_cells();
  // This runs as a task of the voice scope: a scope that refuses these is cancelling it too.
  context.tasks->spawn_unless_closing(level_meter::run(context.emit_to_main, run.session_id, cells, run.stop));
  context.tasks->spawn_unless_closing(watch_inactivity(context, run.session_id, cells, run.stop));
  context.tasks->spawn_unless_closing(
      watch_for_silent_tap(context, run.session_id, std::make_shared<SignalProbe>(cells), run.stop));

  // Seams given by the caller win; only the empty ones are filled from the context.
  if (!seams.peaks) seams.peaks = context.segmenter_peaks;
  if (!seams.workers) seams.workers = context.speech_workers;
  std::shared_ptr<const transcription::CloudSession> session = session_of(context, run);
  auto running = transcription::run(std::move(session), run.sample_rate, std::move(run.chunks), run.model,
                                    std::move(run.events), run.speech, run.stop, std::move(seams));
  Status ended = co_await std::move(running);

  // Once either signal is up the session's end is already arranged, and the engine's return must
  // not be reported as an error.
  if (*run.stop.borrow() || *run.finish.borrow()) co_return;
  std::string error = ended.ok() ? std::string(kCaptureStoppedUnexpectedly) : std::move(ended).error();
  auto finishing = finish_with_error(context, run.session_id, std::move(error));
  co_await std::move(finishing);
}

asio::awaitable<void> watch_inactivity(ListenContext context, std::string session_id,
                                       std::shared_ptr<CaptureCells> cells, async::WatchReceiver<bool> stop) {
  while (true) {
    // Reads the current value, so a stop raised before the watch began ends it without a single
    // look.
    if (*stop.borrow()) co_return;
    nanoseconds pause = kInactivityLook;
    const std::uint64_t last = cells->last_signal.load(std::memory_order_acquire);
    // Zero means no sound has been recorded yet; the limit is not counted and the pause stays at
    // one second.
    if (last != 0) {
      const std::uint64_t now = host_now_ns(context.clock());
      // With unsigned values, a last signal ahead of now would wrap to a huge number and end the
      // session at once, so it counts as 0.
      const std::uint64_t elapsed = now > last ? now - last : 0;
      if (elapsed >= kInactivityLimitNs) {
        auto finishing =
            finish_session_with_reason(context, std::move(session_id), std::string(kStopReasonSilence));
        co_await std::move(finishing);
        co_return;
      }
      // Sleeps no longer than the time left: after 599.6 s of silence the pause is 0.4 s, after 10
      // s it is the full second.
      pause = std::min<nanoseconds>(nanoseconds(static_cast<nanoseconds::rep>(kInactivityLimitNs - elapsed)),
                                    kInactivityLook);
    }
    auto sleeping = async::sleep(pause);
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(sleeping), std::move(stopping));
    if (raced.index() == 1) co_return;
  }
}

}  // namespace kestro::voice
