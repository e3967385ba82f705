/*
 * Turns a stream of 16 kHz samples into events for the start and end of speech. push buffers
 * samples, score runs the model over a fixed stretch of earlier audio plus the new steps, and feed
 * moves a small state machine on by one probability at a time, with split cutting segments that
 * grow too long. Positions are counted in model windows and multiplied by window_ only when an
 * event is made. The window size is measured from the model at creation, and every threshold is
 * derived from it. The stream state is changed without a lock, so one thread at a time may use an
 * instance.
 */
#include "src/voice/audio/vad.h"

#include <whisper.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/text/utf8.h"
#include "src/voice/audio/speech_errors.h"

namespace kestro::voice {
namespace {

// Samples of the context before each analysis, and of one analysis step (at 16 kHz).
constexpr std::size_t kContextSamples = 24'576;
// At 16 kHz the context is 1.536 s and a step 0.256 s.
constexpr std::size_t kStepSamples = 4'096;

// Rounds down but never below 1, so no threshold becomes zero: 1568 samples are 3 windows of 512,
// and still 1 window of 4096.
std::uint64_t windows_for(std::uint64_t samples, std::size_t window) {
  return std::max<std::uint64_t>(1, samples / window);
}

// The detection library reports why a call failed only through its log: the last error it logged
// on this thread (with its continuation lines) is kept as the failure's description, and nothing
// is ever printed.
thread_local std::string library_error;
// True while continuation lines still belong to the kept error; a line of any other level closes
// it.
thread_local bool library_error_open = false;

void keep_library_errors(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  if (level == GGML_LOG_LEVEL_ERROR) {
    library_error = text;
    library_error_open = true;
  } else if (level == GGML_LOG_LEVEL_CONT && library_error_open) {
    library_error += text;
  } else {
    library_error_open = false;
  }
}

std::string take_library_error(std::string_view fallback) {
  // A moved-from string has no specified content, hence the clear. As the slot is empty
  // afterwards, calling this before a library call also discards stale text.
  std::string error = std::move(library_error);
  library_error.clear();
  library_error_open = false;
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  return error.empty() ? std::string(fallback) : error;
}

class WhisperVadModel final : public VadModel {
 public:
  explicit WhisperVadModel(whisper_vad_context* context) : context_(context) {}
  ~WhisperVadModel() override { whisper_vad_free(context_); }
  WhisperVadModel(const WhisperVadModel&) = delete;
  WhisperVadModel& operator=(const WhisperVadModel&) = delete;

  Status detect(std::span<const float> samples, std::vector<float>& probabilities) override {
    // Drops an error left by an earlier call on this thread, which would otherwise be given as the
    // reason for this one.
    take_library_error("");
    try {
      if (!whisper_vad_detect_speech(context_, samples.data(), static_cast<int>(samples.size()))) {
        return Err(take_library_error("the detection library reported a failure"));
      }
    } catch (const std::exception& error) {
      return Err(std::string(error.what()));
    }
    const int count = whisper_vad_n_probs(context_);
    const float* values = whisper_vad_probs(context_);
    if (count <= 0 || values == nullptr) {
      // No probabilities is a success with an empty vector here; create and score check the count
      // and turn it into their own errors.
      probabilities.clear();
    } else {
      // Copied out because the array belongs to the library's context, and the next detection may
      // overwrite it.
      probabilities.assign(values, values + count);
    }
    return {};
  }

 private:
  whisper_vad_context* context_;
};

}  // namespace

void silence_detection_library_logging() {
  // The log callbacks are global to the process, so they are installed once. Both are needed,
  // since whisper and ggml each have their own.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(keep_library_errors, nullptr);
    ggml_log_set(keep_library_errors, nullptr);
  });
}

Result<std::unique_ptr<VadModel>> load_whisper_vad_model(const std::filesystem::path& path, int threads) {
  silence_detection_library_logging();
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // Zero or a negative count becomes one thread.
  params.n_threads = std::max(1, threads);
  params.use_gpu = false;
  params.gpu_device = 0;
  take_library_error("");
  whisper_vad_context* context = nullptr;
  try {
    context = whisper_vad_init_from_file_with_params(path.c_str(), params);
  } catch (const std::exception& error) {
    return Err(std::string(speech_errors::kCouldNotLoad) + error.what());
  }
  if (context == nullptr) {
    return Err(std::string(speech_errors::kCouldNotLoad) + take_library_error("the model could not be read"));
  }
  return std::unique_ptr<VadModel>(std::make_unique<WhisperVadModel>(context));
}

VadThresholds VadThresholds::for_window(std::size_t window) {
  // In time these are 250 ms, 22 s, 180 ms, 98 ms, 480 ms and 1.2 s. With a window of 512 samples
  // they become 7, 687, 5, 3, 15 and 37 windows.
  return {
      .min_speech = windows_for(4'000, window),
      .max_segment = windows_for(352'000, window),
      .short_pause = windows_for(2'880, window),
      .cut_pause = windows_for(1'568, window),
      .long_pause = windows_for(7'680, window),
      .long_segment = windows_for(19'200, window),
  };
}

Result<StreamingVad> StreamingVad::open(const std::filesystem::path& model_path, int threads) {
  if (!text::is_valid_utf8(model_path.native())) return Err(std::string(speech_errors::kModelPathNotUtf8));
  auto model = KESTRO_TRY(load_whisper_vad_model(model_path, threads));
  return create(std::move(model));
}

Result<StreamingVad> StreamingVad::create(std::unique_ptr<VadModel> model) {
  // Running the model once on silence shows both that it works and how many samples one
  // probability covers.
  const std::vector<float> probe(kVadProbeSamples, 0.0f);
  std::vector<float> probabilities;
  if (auto probed = model->detect(probe, probabilities); !probed) {
    return Err(std::string(speech_errors::kCouldNotInitialize) + std::move(probed).error());
  }
  const std::size_t count = probabilities.size();
  // The zero check must come first, as the remainder would divide by it. An inexact division would
  // give a wrong window size and let event positions drift.
  if (count == 0 || kVadProbeSamples % count != 0) return Err(std::string(speech_errors::kUnusableWindow));
  return StreamingVad(std::move(model), kVadProbeSamples / count);
}

// context_ is sized from context_windows_, so that member has to be initialized before it. A
// window of 512 gives 48 context windows and 8 per step; the context starts as silence.
StreamingVad::StreamingVad(std::unique_ptr<VadModel> model, std::size_t window)
    : model_(std::move(model)),
      window_(window),
      context_windows_(static_cast<std::size_t>(windows_for(kContextSamples, window))),
      step_windows_(static_cast<std::size_t>(windows_for(kStepSamples, window))),
      thresholds_(VadThresholds::for_window(window)),
      context_(context_windows_ * window, 0.0f) {
  const std::size_t step = step_windows_ * window_;
  pending_.reserve(step * (kMaxBatchSteps + 1));
  scratch_.reserve(context_.size() + step * kMaxBatchSteps);
  probabilities_.reserve(context_windows_ + step_windows_ * kMaxBatchSteps + 1);
}

StreamingVad::StreamingVad(StreamingVad&&) noexcept = default;
StreamingVad& StreamingVad::operator=(StreamingVad&&) noexcept = default;
StreamingVad::~StreamingVad() = default;

// A larger batch means fewer model runs, but events come later, because score waits for that many
// whole steps.
void StreamingVad::set_batch_steps(std::size_t steps) { batch_steps_ = std::clamp<std::size_t>(steps, 1, kMaxBatchSteps); }

Result<std::vector<SpeechEvent>> StreamingVad::push(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return score(batch_steps_);
}

Result<std::vector<SpeechEvent>> StreamingVad::score(std::size_t batch_steps) {
  std::vector<SpeechEvent> events;
  const std::size_t step = step_windows_ * window_;
  const std::size_t needed = step * std::max<std::size_t>(1, batch_steps);
  while (pending_.size() >= needed) {
    // Takes every whole step buffered, up to the cap, so a backlog is worked off in fewer runs.
    // What is left below one step stays in pending_ for the next push.
    const std::size_t k = std::min(pending_.size() / step, kMaxBatchSteps);
    const std::size_t taken = k * step;
    scratch_.assign(context_.begin(), context_.end());
    scratch_.insert(scratch_.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (auto detected = model_->detect(scratch_, probabilities_); !detected) {
      return Err(std::string(speech_errors::kDetectionFailed) + std::move(detected).error());
    }
    const std::size_t fresh = k * step_windows_;
    if (probabilities_.size() < context_windows_ + fresh) {
      return Err(std::string(speech_errors::kTooFewProbabilities));
    }
    // The first context_windows_ probabilities cover audio scored in earlier runs or the initial
    // silence, so only the fresh ones are fed. Surplus values at the end are ignored.
    for (std::size_t i = context_windows_; i < context_windows_ + fresh; ++i) feed(probabilities_[i], events);
    // The tail of what was just scored becomes the next context, keeping its length whatever the
    // batch size was.
    std::copy(scratch_.end() - static_cast<std::ptrdiff_t>(context_.size()), scratch_.end(), context_.begin());
  }
  return events;
}

Result<std::vector<SpeechEvent>> StreamingVad::finish() {
  // A batch of one step also scores the whole steps that a larger batch setting was still holding
  // back.
  std::vector<SpeechEvent> events = KESTRO_TRY(score(1));
  // A segment too short to have been announced ends without an event, so an end always follows a
  // start.
  if (phase_ != Phase::idle && started_) {
    events.push_back(SpeechEvent::ended(segment_start_ * window_, windows_seen_ * window_));
  }
  phase_ = Phase::idle;
  started_ = false;
  cut_point_.reset();
  return events;
}

void StreamingVad::reset() {
  std::fill(context_.begin(), context_.end(), 0.0f);
  pending_.clear();
  // Event positions count from zero again after this, and the batch size goes back to one step.
  windows_seen_ = 0;
  batch_steps_ = 1;
  phase_ = Phase::idle;
  started_ = false;
  cut_point_.reset();
}

void StreamingVad::feed(float p, std::vector<SpeechEvent>& events) {
  // `i` is this window's index, and windows_seen_ is then the count so far, which finish uses as
  // the exclusive end.
  const std::uint64_t i = windows_seen_++;
  if (phase_ == Phase::idle) {
    if (p >= kSpeechProbability) {
      phase_ = Phase::speech;
      segment_start_ = i;
      started_ = false;
      cut_point_.reset();
    }
    return;
  }
  if (p < kSilenceProbability) {
    // Only the first silent window sets the start. Uncertain windows leave the phase at pause, so
    // they do not restart it.
    if (phase_ != Phase::pause) pause_start_ = i;
    const std::uint64_t silence = i - pause_start_;
    // Remembers the latest pause long enough to cut in. With 512-sample windows, a pause from
    // window 100 is noted at window 103.
    if (silence >= thresholds_.cut_pause) cut_point_ = pause_start_;
    // A long pause always ends the segment, a short one only after enough speech. With 512-sample
    // windows, a segment from 10 that pauses at 50 has 40 windows, at least 37, so it ends at
    // window 55 after 5 of silence instead of 15.
    const bool ends = silence >= thresholds_.long_pause ||
                      (silence >= thresholds_.short_pause && pause_start_ - segment_start_ >= thresholds_.long_segment);
    if (ends) {
      // The end is placed where the pause began, so the trailing silence is left out.
      if (started_) events.push_back(SpeechEvent::ended(segment_start_ * window_, pause_start_ * window_));
      phase_ = Phase::idle;
      started_ = false;
      cut_point_.reset();
      return;
    }
    phase_ = Phase::pause;
    if (i - segment_start_ >= thresholds_.max_segment) split(i, events);
    return;
  }
  if (p >= kSpeechProbability) phase_ = Phase::speech;
  // Otherwise uncertain (NaN included): the phase stays.
  if (phase_ == Phase::speech && !started_ && i - segment_start_ >= thresholds_.min_speech) {
    // Announced late but dated back: with 512-sample windows, a segment from window 10 is reported
    // at window 17 with sample 5120.
    events.push_back(SpeechEvent::started(segment_start_ * window_));
    started_ = true;
  }
  if (i - segment_start_ >= thresholds_.max_segment) split(i, events);
}

void StreamingVad::split(std::uint64_t i, std::vector<SpeechEvent>& events) {
  // Prefers the remembered pause to cutting at the current window. For a segment from window 0
  // with a pause noted at 650, reaching 687 cuts at 650, sample 332800 with 512-sample windows.
  const std::uint64_t cut = cut_point_.value_or(i);
  if (started_) {
    events.push_back(SpeechEvent::ended(segment_start_ * window_, cut * window_));
    // The new segment begins at the very sample where the old one ended, so no audio falls between
    // them; started_ stays true for it.
    events.push_back(SpeechEvent::started(cut * window_));
  }
  // Leaving the pause phase makes the next silent window set pause_start_ anew. An older value
  // could lie before the new segment_start_, and the unsigned difference in feed would wrap.
  phase_ = Phase::speech;
  cut_point_.reset();
  segment_start_ = cut;
}

}  // namespace kestro::voice
