// Streaming voice-activity detection over the 16 kHz pipeline audio: a voice-activity model gives
// one speech probability per analysis window (512 samples, 32 ms, for the shipped model), and a
// hysteresis turns them into the starts and ends of speech segments.
//
//   auto vad = StreamingVad::open(model_path, 1);   // loads the model and measures its window
//   vad->set_batch_steps(steps);                    // 1 … 8, from the capture backlog
//   auto events = vad->push(frame.samples);         // Start / End events, positions in samples
//   auto last = vad->finish();                      // closes an open segment; then vad->reset()
//
// Every analysis runs over the last 1.536 s already analysed followed by the new audio, from a
// fresh network state, and only the probabilities of the new audio are used. A detector belongs
// to one thread. Errors are the texts of speech_errors.h and end the Listen run; a detector whose
// scoring failed is not used again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/core/result.h"

namespace kestro::voice {

// The start of a speech segment, or its end with both boundaries. Positions are sample indices
// since the detector's last reset, multiples of the window; `end` is exclusive and 0 in a Start.
struct SpeechEvent {
  enum class Kind { start, end };

  Kind kind = Kind::start;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  static SpeechEvent started(std::uint64_t start) { return {Kind::start, start, 0}; }
  static SpeechEvent ended(std::uint64_t start, std::uint64_t end) { return {Kind::end, start, end}; }
  bool operator==(const SpeechEvent&) const = default;
};

// The voice-activity model behind the detector (the seam tests script).
class VadModel {
 public:
  virtual ~VadModel() = default;
  // Analyses 16 kHz mono `samples` from a fresh network state, replacing `probabilities` with one
  // value per window (a last partial window counts). Fails with the library's description.
  virtual Status detect(std::span<const float> samples, std::vector<float>& probabilities) = 0;
};

// The voice-activity model file in whisper.cpp's format, run by whisper.cpp on the CPU with
// max(1, threads) threads. Fails with "Could not load the voice activity model: " and the library's
// reason. The library's logging is silenced for the whole process the first time.
Result<std::unique_ptr<VadModel>> load_whisper_vad_model(const std::filesystem::path& path, int threads);

// Silences whisper.cpp's and ggml's logging, once per process (load_whisper_vad_model does it).
void silence_detection_library_logging();

// Thresholds of the hysteresis, in windows: max(1, floor(samples / window)).
struct VadThresholds {
  std::uint64_t min_speech = 0;        // 4,000 samples (250 ms) of speech before a Start
  std::uint64_t max_segment = 0;       // 352,000 samples (22 s): a longer segment is split
  std::uint64_t short_pause = 0;       // 2,880 samples (180 ms): ends a long segment
  std::uint64_t cut_pause = 0;         // 1,568 samples (98 ms): a place to split at
  std::uint64_t long_pause = 0;        // 7,680 samples (480 ms): ends any segment
  std::uint64_t long_segment = 0;      // 19,200 samples (1.2 s)

  static VadThresholds for_window(std::size_t window);
};

// A window is speech at p >= 0.5 and silent below 0.35 (as a 32-bit float); between the two (and
// NaN) it is uncertain.
inline constexpr float kSpeechProbability = 0.5f;
inline constexpr float kSilenceProbability = 0.35f;
// Samples of the probe that measures the window.
inline constexpr std::size_t kVadProbeSamples = 32'768;
inline constexpr std::size_t kMaxBatchSteps = 8;

class StreamingVad {
 public:
  // Checks that the path is UTF-8, loads the model with `threads` threads and probes it.
  static Result<StreamingVad> open(const std::filesystem::path& model_path, int threads);
  // Probes `model` (32,768 zero samples) and derives the window from its probability count.
  static Result<StreamingVad> create(std::unique_ptr<VadModel> model);

  StreamingVad(StreamingVad&&) noexcept;
  StreamingVad& operator=(StreamingVad&&) noexcept;
  ~StreamingVad();

  // Queues `samples` and analyses with the current batch steps.
  Result<std::vector<SpeechEvent>> push(std::span<const float> samples);
  // Analyses while `batch_steps` whole steps are pending, up to eight steps per model call.
  Result<std::vector<SpeechEvent>> score(std::size_t batch_steps);
  // Analyses whole steps still pending, then ends an open, started segment at the current window
  // count and returns to Idle. Less than one step stays unanalysed.
  Result<std::vector<SpeechEvent>> finish();
  // Back to the state after construction: zero context, nothing pending, no windows seen, batch
  // steps 1, Idle.
  void reset();

  // Steps that must be pending before analysis runs, clamped to 1 … 8.
  void set_batch_steps(std::size_t steps);
  std::size_t batch_steps() const { return batch_steps_; }

  std::size_t window() const { return window_; }
  std::size_t context_windows() const { return context_windows_; }
  std::size_t step_windows() const { return step_windows_; }
  std::uint64_t windows_seen() const { return windows_seen_; }
  std::size_t pending_samples() const { return pending_.size(); }
  const VadThresholds& thresholds() const { return thresholds_; }

 private:
  enum class Phase { idle, speech, pause };

  StreamingVad(std::unique_ptr<VadModel> model, std::size_t window);
  void feed(float p, std::vector<SpeechEvent>& events);
  void split(std::uint64_t i, std::vector<SpeechEvent>& events);

  std::unique_ptr<VadModel> model_;
  std::size_t window_ = 0;
  std::size_t context_windows_ = 0;
  std::size_t step_windows_ = 0;
  VadThresholds thresholds_;
  std::vector<float> context_;
  std::vector<float> pending_;
  std::vector<float> scratch_;
  std::vector<float> probabilities_;
  std::size_t batch_steps_ = 1;
  std::uint64_t windows_seen_ = 0;

  Phase phase_ = Phase::idle;
  std::uint64_t segment_start_ = 0;
  bool started_ = false;
  std::uint64_t pause_start_ = 0;
  std::optional<std::uint64_t> cut_point_;
};

}  // namespace kestro::voice
