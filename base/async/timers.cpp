/*
 * Holds callbacks in a queue ordered by due time and runs them once a clock reaches that time.
 * Changes to the queue happen under mutex_ and are announced through on_schedule_changed, which
 * wakes the timer thread in SystemTimers and wait_for_pending in ManualTimers. Both services
 * remove due entries with take_due under the lock and call them after releasing it, so a callback
 * may itself schedule or cancel.
 */
#include "base/async/timers.h"

#include <vector>

#include "base/async/thread.h"

namespace kestro::async {

Timers::Id Timers::schedule(Duration due, UniqueFunction<void()> fire) {
  ThreadLock lock(mutex_);
  Id id = next_id_++;
  queue_.emplace(due, std::make_pair(id, std::move(fire)));
  on_schedule_changed();
  return id;
}

bool Timers::cancel(Id id) {
  UniqueFunction<void()> dropped;  // destroyed after the lock is released
  ThreadLock lock(mutex_);
  // The queue is keyed by due time, so an id takes a linear search. An entry already removed by
  // take_due is not found, even if its callback has yet to run.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      queue_.erase(it);
      on_schedule_changed();
      return true;
    }
  }
  return false;
}

void Timers::clear() {
  // Declared before the lock, so the callbacks are destroyed after it is released.
  std::multimap<Duration, std::pair<Id, UniqueFunction<void()>>> dropped;
  ThreadLock lock(mutex_);
  dropped.swap(queue_);
  on_schedule_changed();
}

std::size_t Timers::pending() const {
  ThreadLock lock(mutex_);
  return queue_.size();
}

std::optional<Timers::Duration> Timers::next_due() const {
  ThreadLock lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first;
}

std::multimap<Timers::Duration, std::pair<Timers::Id, UniqueFunction<void()>>> Timers::take_due(
    Duration now) {
  std::multimap<Duration, std::pair<Id, UniqueFunction<void()>>> due;
  // upper_bound includes timers due exactly at now: with due times 5, 10, 10 and 12 and now 10,
  // three are taken.
  auto end = queue_.upper_bound(now);
  due.insert(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
  queue_.erase(queue_.begin(), end);
  return due;
}

SystemTimers::SystemTimers(const time::Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] {
    set_current_thread_name("kestro-timers");
    run();
  });
}

SystemTimers::~SystemTimers() {
  {
    // Setting the flag under the lock keeps run() from missing it between its check and its wait.
    ThreadLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  clear();
}

Timers::Duration SystemTimers::now() const { return clock_.monotonic(); }

void SystemTimers::on_schedule_changed() { changed_.notify_all(); }

void SystemTimers::run() {
  ThreadLock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      lock.wait(changed_);
      continue;
    }
    Duration now = clock_.monotonic();
    Duration due = queue_.begin()->first;
    // Waiting again from the top of the loop covers early wake-ups and a newly added timer that is
    // due sooner.
    if (due > now) {
      // The clock's monotonic reading is CLOCK_MONOTONIC, the clock steady_clock reads too.
      lock.wait_for(changed_, due - now);
      continue;
    }
    auto fired = take_due(now);
    lock.unlock();
    for (auto& [when, entry] : fired) entry.second();
    // Destroys the callbacks, and whatever they captured, while the lock is still free.
    fired.clear();
    lock.lock();
  }
}

ManualTimers::ManualTimers(time::ManualClock& clock) : clock_(clock) {}

Timers::Duration ManualTimers::now() const { return clock_.monotonic(); }

void ManualTimers::on_schedule_changed() { pending_changed_.notify_all(); }

void ManualTimers::advance(Duration by) {
  std::multimap<Duration, std::pair<Id, UniqueFunction<void()>>> fired;
  {
    ThreadLock lock(mutex_);
    clock_.advance(by);
    fired = take_due(clock_.monotonic());
    if (!fired.empty()) on_schedule_changed();
  }
  for (auto& [when, entry] : fired) entry.second();
}

bool ManualTimers::wait_for_pending(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ThreadLock lock(mutex_);
  while (queue_.size() < count) {
    // The count is checked once more on time-out, since a timer may have arrived right at the
    // deadline.
    if (!lock.wait_until(pending_changed_, deadline)) return queue_.size() >= count;
  }
  return true;
}

}  // namespace kestro::async
