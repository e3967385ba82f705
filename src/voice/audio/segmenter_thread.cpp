// The body of the segmenter thread.
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "src/voice/audio/framing.h"
#include "src/voice/audio/segmenter.h"

namespace kestro::voice {
namespace {

// Moves a time by a signed offset, stopping at 0 and at the largest value instead of wrapping.
std::uint64_t shifted(std::uint64_t ms, std::int64_t by) {
  if (by >= 0) {
    const auto up = static_cast<std::uint64_t>(by);
    return ms > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max() : ms + up;
  }
  // Negating the lowest int64 would overflow, so 1 is added before the negation and again after
  // it: -5 becomes 4, then 5.
  const std::uint64_t down = static_cast<std::uint64_t>(-(by + 1)) + 1;
  return ms > down ? ms - down : 0;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Drives each chunk through framing, detection, cutting and queueing on one thread. Detector and
// segmenter count samples from the same zero, so they are fed the same frames and reset together.
class SegmenterThread {
 public:
  SegmenterThread(SegmenterRun run, StreamingVad detector)
      : run_(std::move(run)), detector_(std::move(detector)), load_(now(), run_.peaks.get()) {}

  // The loop; the message that ended it, if one did.
  std::optional<std::string> loop() {
    if (run_.peaks) run_.peaks->reset();
    while (true) {
      auto chunk = run_.chunks.blocking_recv();
      // A chunk received after the stop request is discarded unprocessed.
      if (!chunk || stop_requested(run_.stop)) return std::nullopt;
      const auto started = now();
      const std::uint64_t chunk_ms =
          chunk->sample_rate == 0 ? 0 : (chunk->samples.size() / 2) * 1'000 / chunk->sample_rate;
      // Assumes the waiting chunks are as long as this one: 60 waiting chunks of 10 ms make 600
      // ms, hence 2 steps.
      const std::uint64_t backlog_ms = saturating_mul(run_.chunks.len(), chunk_ms);
      const std::uint64_t steps = batch_steps_for(backlog_ms);
      detector_.set_batch_steps(steps);
      if (auto failed = take(*chunk)) return failed;
      const auto finished = now();
      load_.account(finished - started, backlog_ms, steps);
      if (load_.window_done(finished)) load_.close_window(finished);
    }
  }

  void end(const std::optional<std::string>& failure) {
    // Reports the last, partial window, unless no work was timed in it. Speech still open at this
    // point is dropped with the ring, not queued.
    if (load_.busy()) load_.close_window(now());
    segmenter_.reset();
    run_.activity->set_speaking(false);
    if (failure) (void)run_.events.blocking_send(EngineEvent{EngineEvent::Failed{*failure}});
  }

 private:
  std::chrono::nanoseconds now() const { return run_.clock->monotonic(); }

  std::optional<std::string> take(const AudioChunk& chunk) {
    // The old stream is flushed before `stream_` rises, so its last segment keeps its own number
    // and time base. The first chunk has nothing to flush.
    if (generation_ && *generation_ != chunk.generation) {
      if (auto failed = flush()) return failed;
    }
    if (!generation_ || *generation_ != chunk.generation) {
      ++stream_;
      generation_ = chunk.generation;
    }
    auto frames = framing_.push(chunk);
    if (!frames) return std::move(frames).error();
    for (const Frame& frame : *frames) {
      if (frame.discontinuity) {
        if (auto failed = flush()) return failed;
        ++stream_;
      }
      // Taken before the append, while `total()` is still the index of this frame's first sample.
      // A frame at 5,250 ms with 3,200 samples seen (200 ms) gives a base of 5,050.
      time_base_ = static_cast<std::int64_t>(frame.start_ns / 1'000'000) -
                   static_cast<std::int64_t>(segmenter_.total() / 16);
      segmenter_.append(frame.samples);
      auto events = detector_.push(frame.samples);
      if (!events) return std::move(events).error();
      // The ring must already hold this frame, as an event may refer to samples in it.
      auto jobs = segmenter_.jobs_for(*events);
      segmenter_.trim();
      if (auto failed = queue(std::move(jobs))) return failed;
      // Set after queueing, so a reader that sees speech end already finds that segment in
      // `queued_through`.
      run_.activity->set_speaking(segmenter_.in_speech());
    }
    return std::nullopt;
  }

  // Closes the open segment at the current position and starts over from index 0.
  std::optional<std::string> flush() {
    auto events = detector_.finish();
    if (!events) return std::move(events).error();
    // Needs the ring and the old time base, so both resets wait until the jobs are queued.
    auto jobs = segmenter_.jobs_for(*events);
    if (auto failed = queue(std::move(jobs))) return failed;
    detector_.reset();
    segmenter_.reset();
    run_.activity->set_speaking(false);
    return std::nullopt;
  }

  std::optional<std::string> queue(std::vector<DecodeJob> jobs) {
    for (auto& job : jobs) {
      job.start_ms = shifted(job.start_ms, time_base_);
      job.end_ms = shifted(job.end_ms, time_base_);
      job.generation = stream_;
      // Raised before the push, so the mark is in place before the decoder can finish the job.
      run_.activity->raise_queued_through(job.end_ms);
      auto pushed = run_.queue->push(std::move(job));
      if (!pushed) return std::move(pushed).error();
    }
    return std::nullopt;
  }

  // Declared first because `load_` is initialised through `now()`, which reads the clock in
  // `run_`.
  SegmenterRun run_;
  AudioFrames framing_;
  StreamingVad detector_;
  Segmenter segmenter_;
  SegmenterLoad load_;
  // The segmenter's stream generation: raised by every capture generation and discontinuity.
  std::uint64_t stream_ = 0;
  std::optional<std::uint64_t> generation_;
  // Capture-clock ms of sample index 0 of the current stream, from the latest frame.
  std::int64_t time_base_ = 0;
};

}  // namespace

void run_segmenter(SegmenterRun run) {
  // Declared first so that it is destroyed last, after the thread object and its detector.
  LiveDecoder live(run.workers);
  auto detector = run.open_detector ? run.open_detector() : StreamingVad::open(run.model_path, 1);
  if (!detector) {
    (void)run.events.blocking_send(EngineEvent{EngineEvent::Failed{std::move(detector).error()}});
    return;
  }
  // Ready goes out only once the detector is open; if it cannot be delivered, the run ends without
  // reading a chunk.
  if (!run.events.blocking_send(EngineEvent{EngineEvent::Ready{}})) return;
  // `run` is moved from here on, so the failure has to be sent through `end`.
  SegmenterThread thread(std::move(run), std::move(detector).value());
  const auto failure = thread.loop();
  thread.end(failure);
}

}  // namespace kestro::voice
