/*
 * Passes jobs from push() to pop() under one mutex, with a condition variable to wake the waiting
 * side. Merging happens at push time and only with the last queued job, so order is kept and a job
 * already popped is never changed. Closing takes precedence over queued work.
 */
#include "src/voice/audio/decode_queue.h"

#include <algorithm>
#include <utility>

namespace kestro::voice {
namespace {

// Called with the queue's mutex held, since it walks the shared deque.
std::size_t samples_in(const std::deque<DecodeJob>& jobs) {
  std::size_t total = 0;
  for (const auto& job : jobs) total += job.samples.size();
  return total;
}

bool can_merge(const DecodeJob& last, const DecodeJob& next) {
  if (last.source != next.source || last.generation != next.generation) return false;
  // The first test also protects the subtraction after it, and the one in push(), from unsigned
  // wrap.
  if (next.start_ms < last.end_ms || next.start_ms - last.end_ms > kMergeGapMs) return false;
  const std::uint64_t span = next.end_ms > last.start_ms ? next.end_ms - last.start_ms : 0;
  if (span > kMergeSpanMs) return false;
  return last.samples.size() + next.samples.size() <= kMergeSampleLimit;
}

}  // namespace

Status DecodeQueue::push(DecodeJob job) {
  {
    ThreadLock lock(mutex_);
    if (samples_in(jobs_) + job.samples.size() > kQueueSampleLimit) return Err(std::string(kTranscriptionOverrun));
    if (!jobs_.empty() && can_merge(jobs_.back(), job)) {
      DecodeJob& last = jobs_.back();
      // Segments at 0 to 2,000 ms and 2,500 to 4,000 ms are 500 ms apart, so 200 ms of silence
      // goes in: 3,200 zeros at 16 samples per ms. The merged end time stays 4,000 ms.
      const std::uint64_t silence_ms = std::min(job.start_ms - last.end_ms, kMergeSilenceMs);
      last.samples.insert(last.samples.end(), silence_ms * 16, 0.0f);
      last.samples.insert(last.samples.end(), job.samples.begin(), job.samples.end());
      last.end_ms = job.end_ms;
      last.segments += job.segments;
    } else {
      jobs_.push_back(std::move(job));
    }
  }
  pushed_.notify_one();
  return {};
}

std::optional<DecodeJob> DecodeQueue::pop(const StopFlag& stop) {
  ThreadLock lock(mutex_);
  while (true) {
    // Tested on every pass, because a wait can also return without a push or close.
    if (closed_ || stop_requested(stop)) return std::nullopt;
    if (!jobs_.empty()) {
      DecodeJob job = std::move(jobs_.front());
      jobs_.pop_front();
      return job;
    }
    lock.wait(pushed_);
  }
}

void DecodeQueue::close() {
  {
    ThreadLock lock(mutex_);
    closed_ = true;
  }
  pushed_.notify_all();
}

void close_when_stopped(const std::shared_ptr<DecodeQueue>& queue, const StopFlag& stop) {
  // The callback holds its own shared pointer, so the queue still exists when the stop is raised.
  stop->when_raised([queue] { queue->close(); });
}

std::size_t DecodeQueue::size() const {
  ThreadLock lock(mutex_);
  return jobs_.size();
}

std::size_t DecodeQueue::queued_samples() const {
  ThreadLock lock(mutex_);
  return samples_in(jobs_);
}

}  // namespace kestro::voice
