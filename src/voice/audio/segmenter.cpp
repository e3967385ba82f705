/*
 * Cuts speech out of a sliding ring of samples and measures how hard the thread doing so is
 * working. Detector events arrive as absolute sample indices, which the ring's base index maps to
 * ring positions. The caller appends the audio first, then turns events into jobs, then trims,
 * since trimming relies on the speech state those events set. Load figures gather per window,
 * while their peaks go to atomics that other threads can read.
 */
#include "src/voice/audio/segmenter.h"

#include <algorithm>
#include <cmath>

#include "src/telemetry/reporting.h"

namespace kestro::voice {
namespace {

std::uint64_t less_or_zero(std::uint64_t value, std::uint64_t minus) { return value > minus ? value - minus : 0; }

}  // namespace

std::uint64_t batch_steps_for(std::uint64_t backlog_ms) {
  if (backlog_ms < kBacklogPerStepMs) return 1;
  // 600 ms gives 2 steps; 3,000 ms would give 11 and is capped at 8.
  return std::min(backlog_ms / kBacklogPerStepMs, kMaxDetectorSteps);
}

void Segmenter::append(std::span<const float> samples) {
  ring_.insert(ring_.end(), samples.begin(), samples.end());
  // Keeps `total_` equal to `base_ + ring_.size()`, on which the index arithmetic below depends.
  total_ += samples.size();
}

std::vector<DecodeJob> Segmenter::jobs_for(std::span<const SpeechEvent> events) {
  std::vector<DecodeJob> jobs;
  for (const auto& event : events) {
    if (event.kind == SpeechEvent::Kind::start) {
      in_speech_ = true;
      speech_start_ = event.start;
      continue;
    }
    in_speech_ = false;
    // Speech from 16,000 to 48,000 is cut as 12,160 to 51,840, less whatever the ring no longer or
    // does not yet hold. The job's times stay those of the unpadded speech, here 1,000 and 3,000
    // ms.
    const std::uint64_t from = std::max(less_or_zero(event.start, kSegmentPadding), base_);
    const std::uint64_t to = std::min(event.end + kSegmentPadding, base_ + ring_.size());
    if (from < to) {
      DecodeJob job;
      job.samples.assign(ring_.begin() + static_cast<std::ptrdiff_t>(from - base_),
                         ring_.begin() + static_cast<std::ptrdiff_t>(to - base_));
      // A placeholder: the segmenter thread sets the stream number and moves the times to the
      // capture clock.
      job.generation = 0;
      job.segments = 1;
      job.start_ms = event.start / 16;
      job.end_ms = event.end / 16;
      job.source = Source::system;
      jobs.push_back(std::move(job));
    }
    drop_front(less_or_zero(event.end, base_));
  }
  return jobs;
}

void Segmenter::trim() {
  if (ring_.size() <= kRingLimit) return;
  std::uint64_t cut = total_ - kRingLimit;
  // With 800,000 samples seen the cut would be 80,000, but speech open since 50,000 holds it at
  // 46,160. The ring may thus outgrow its limit until that speech ends.
  if (in_speech_) cut = std::min(cut, less_or_zero(speech_start_, kSegmentPadding));
  drop_front(less_or_zero(cut, base_));
}

void Segmenter::reset() {
  ring_.clear();
  base_ = 0;
  total_ = 0;
  in_speech_ = false;
  speech_start_ = 0;
}

void Segmenter::drop_front(std::uint64_t count) {
  const std::uint64_t dropped = std::min<std::uint64_t>(ring_.size(), count);
  ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(dropped));
  base_ += dropped;
}

void SegmenterLoad::account(std::chrono::nanoseconds elapsed, std::uint64_t backlog_ms, std::uint64_t batch_steps) {
  busy_ += elapsed;
  slowest_ = std::max(slowest_, elapsed);
  max_backlog_ms_ = std::max(max_backlog_ms_, backlog_ms);
  max_batch_steps_ = std::max(max_batch_steps_, batch_steps);
  if (peaks_) {
    peaks_->raise_backlog(max_backlog_ms_);
    peaks_->raise_batch_steps(max_batch_steps_);
  }
}

bool SegmenterLoad::window_done(std::chrono::nanoseconds now) const {
  // The cast truncates, so 4.999 s still counts as 4 and leaves the window open.
  return std::chrono::duration_cast<std::chrono::seconds>(now - window_start_) >= kLoadWindow;
}

void SegmenterLoad::close_window(std::chrono::nanoseconds now) {
  const double window = std::chrono::duration<double>(now - window_start_).count();
  const double busy = std::chrono::duration<double>(busy_).count();
  // A window without length (only on a driven clock) counts as idle.
  const double percent = window > 0 ? std::round(100.0 * busy / window) : 0.0;
  // Busy for 1.25 s of a 5 s window gives 25. The clamp matters because converting a negative
  // double to unsigned is undefined.
  if (peaks_) peaks_->raise_busy(static_cast<std::uint64_t>(std::max(percent, 0.0)));
  // After a report at 1,200 ms, a window peaking at 1,100 records nothing and one at 1,300 does.
  if (max_backlog_ms_ > reported_backlog_) {
    reported_backlog_ = max_backlog_ms_;
    json::Value data = json::Value::object();
    data["busyPercent"] = percent;
    data["slowestChunkMs"] =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count());
    data["maxBacklogMs"] = max_backlog_ms_;
    data["maxBatchSteps"] = max_batch_steps_;
    telemetry::record(kSegmenterBreadcrumb, std::move(data));
  }
  window_start_ = now;
  busy_ = std::chrono::nanoseconds::zero();
  slowest_ = std::chrono::nanoseconds::zero();
  max_backlog_ms_ = 0;
  max_batch_steps_ = 1;
}

void SegmenterPeaks::raise(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or the cell holds
  // one at least as large.
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

json::Value SegmenterPeaks::to_json() const {
  json::Value out = json::Value::object();
  // The three loads are separate, so a concurrent reader may combine values from different
  // moments.
  out["maxBacklogMs"] = backlog_ms_.load(std::memory_order_relaxed);
  out["busyPercent"] = busy_percent_.load(std::memory_order_relaxed);
  out["maxBatchSteps"] = batch_steps_.load(std::memory_order_relaxed);
  return out;
}

void SegmenterPeaks::reset() {
  backlog_ms_.store(0, std::memory_order_relaxed);
  busy_percent_.store(0, std::memory_order_relaxed);
  batch_steps_.store(0, std::memory_order_relaxed);
}

}  // namespace kestro::voice
