/*
 * Runs an analysis in a race with a cancel signal that others can raise. run_cancellable_analysis
 * registers first, which puts the signal's sender in the slot and a receiver in the guard, then
 * awaits whichever ends first: the work or a change of the signal. Ids, counted up under the lock,
 * tell an ending analysis whether the slot is still its own.
 */
#include "src/capture_answers/analysis_cancellation.h"

#include <utility>
#include <variant>

#include "base/async/race.h"
#include "src/capture_answers/errors.h"

namespace kestro::capture_answers {
namespace {

// Raises the signal of an analysis that was taken out of the slot, if anything still listens; the
// sender's end then closes it.
bool raise_signal(async::WatchSender<bool>& signal) {
  if (signal.is_closed()) return false;
  (void)signal.send_replace(true);
  return true;
}

asio::awaitable<Status> signal_changes(async::WatchReceiver<bool> signal) {
  Status changed = co_await signal.changed();
  co_return changed;
}

}  // namespace

// A guard that was moved from has no slot, so a registration is ended once.
RunningAnalysis::Registration::~Registration() {
  if (slot_) slot_->end(id_);
}

RunningAnalysis::Registration RunningAnalysis::register_analysis(const std::shared_ptr<RunningAnalysis>& slot,
                                                                 std::string capture_id) {
  auto [sender, receiver] = async::watch(false);
  std::optional<Entry> previous;
  std::uint64_t id = 0;
  {
    ThreadLock lock(slot->mutex_);
    id = ++slot->next_id_;
    previous = std::exchange(slot->running_, Entry{std::move(capture_id), id, std::move(sender)});
    if (previous) (void)raise_signal(previous->signal);
  }
  // The previous entry goes here, after the lock: its sender's end closes the older signal.
  return Registration(slot, id, std::move(receiver));
}

bool RunningAnalysis::cancel() {
  std::optional<Entry> taken;
  bool raised = false;
  {
    ThreadLock lock(mutex_);
    taken = std::exchange(running_, std::nullopt);
    if (taken) raised = raise_signal(taken->signal);
  }
  return raised;
}

void RunningAnalysis::end(std::uint64_t id) {
  // Declared before the lock, so the sender is destroyed, and its signal closed, after the lock is
  // released.
  std::optional<Entry> taken;
  ThreadLock lock(mutex_);
  // If analysis 1 was replaced by 2, end(1) finds id 2 and leaves it in the slot.
  if (running_ && running_->id == id) taken = std::exchange(running_, std::nullopt);
}

asio::awaitable<Result<ai::CaptureBatch>> run_cancellable_analysis(std::shared_ptr<RunningAnalysis> slot,
                                                                   std::string capture_id,
                                                                   asio::awaitable<Result<ai::CaptureBatch>> analysis) {
  const RunningAnalysis::Registration registration = RunningAnalysis::register_analysis(slot, std::move(capture_id));
  auto racing = async::race_fair(std::move(analysis), signal_changes(registration.signal()));
  auto winner = co_await std::move(racing);
  // Index 1 is the signal; its own status is not looked at, as a change and a closed signal both
  // mean cancelled.
  if (winner.index() == 1) co_return Err(kAnalysisCancelled);
  co_return std::move(std::get<0>(winner));
}

}  // namespace kestro::capture_answers
