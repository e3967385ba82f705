// The running analysis of an own-key capture answer, and its cancellation.
//
// At most one analysis is registered at a time. It can be cancelled from outside: by the
// cancel command, by sign-out and account deletion, and by the registration of a newer analysis.
// Each analysis gets a cancel signal (a watched boolean) whose only sender the slot holds; the
// analysis races its own work against a change of that signal, and a change or the signal's end
// drops the work where it stands with "Analysis was cancelled". The canceller never waits for the
// analysis to stop.
//
// The slot's lock is held only for the few steps of a registration, an end or a cancel, never
// across a wait; the cancel runs on the main thread, registrations and ends on the asynchronous
// workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "src/ai_contract/capture_answer.h"

namespace kestro::capture_answers {

// The running-analysis slot of the capture feature: empty, or the capture id and cancel signal of
// the one registered analysis. Thread-safe.
class RunningAnalysis {
 public:
  // The guard of one registered analysis: its own receiving end of the cancel signal. Dropping it
  // ends the registration, emptying the slot unless a newer analysis holds it by then.
  class Registration {
   public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

    // A further receiving end of this analysis's signal, for the race.
    async::WatchReceiver<bool> signal() const { return signal_; }

   private:
    friend class RunningAnalysis;
    Registration(std::shared_ptr<RunningAnalysis> slot, std::uint64_t id, async::WatchReceiver<bool> signal)
        : slot_(std::move(slot)), id_(id), signal_(std::move(signal)) {}

    std::shared_ptr<RunningAnalysis> slot_;
    std::uint64_t id_;
    async::WatchReceiver<bool> signal_;
  };

  // Registers a new analysis of `capture_id` in `slot`, replacing the one registered before, whose
  // signal is raised and closed.
  static Registration register_analysis(const std::shared_ptr<RunningAnalysis>& slot, std::string capture_id);

  // Empties the slot. True when it held an analysis that still listened for its signal, which is
  // now raised; false otherwise. Never fails.
  bool cancel();

 private:
  struct Entry {
    std::string capture_id;
    std::uint64_t id = 0;
    async::WatchSender<bool> signal;
  };

  // Ends the registration `id` unless a newer one replaced it.
  void end(std::uint64_t id);

  mutable ThreadMutex mutex_;
  std::optional<Entry> running_ KESTRO_GUARDED_BY(mutex_);
  std::uint64_t next_id_ KESTRO_GUARDED_BY(mutex_) = 0;
};

// Runs `analysis` as the registered analysis of `capture_id` in `slot`: its result, or
// "Analysis was cancelled" when the signal changes or closes first (the analysis is then dropped
// where it stands). When both are ready together either may win.
asio::awaitable<Result<ai::CaptureBatch>> run_cancellable_analysis(std::shared_ptr<RunningAnalysis> slot,
                                                                   std::string capture_id,
                                                                   asio::awaitable<Result<ai::CaptureBatch>> analysis);

}  // namespace kestro::capture_answers
