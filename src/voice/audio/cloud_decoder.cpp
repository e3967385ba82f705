/*
 * Drives a blocking loop on the decoder thread over coroutines that run on the runtime. Each job
 * popped from the queue is encoded once, and those bytes serve its attempts; handle() then ends in
 * a delivered turn, a quiet skip, a dropped turn or the end of the run, and Outcome carries that
 * decision back to the loop. The shared stop flag is consulted around the queue wait, the attempt
 * and the retry delay. A job skipped or dropped while the run goes on still raises the
 * decoded-through mark of the shared activity.
 */
#include "src/voice/audio/cloud_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/async/race.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "base/json/json.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/telemetry/reporting.h"

namespace kestro::voice {
namespace {

constexpr std::uint32_t kWavRate = 16'000;
constexpr std::size_t kWavHeader = 44;

// Codes of a platform that is briefly unable to take the turn.
constexpr std::array<std::string_view, 5> kTransientCodes = {
    "TRANSCRIPTION_IN_PROGRESS", "NETWORK_UNAVAILABLE", "PLATFORM_UNAVAILABLE", "LISTEN_LEASE_REQUIRED",
    "RATE_LIMITED"};
// Codes of a transcription provider that failed this turn.
constexpr std::array<std::string_view, 4> kProviderCodes = {"PROVIDER_TIMEOUT", "PROVIDER_RATE_LIMITED",
                                                            "PROVIDER_ERROR", "SERVICE_UNAVAILABLE"};
// How long the decoder thread may block on one attempt before giving up on the runtime. The
// transcription function has its own, much shorter, limit.
constexpr std::chrono::hours kAttemptBound{1};

bool listed(std::span<const std::string_view> codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Low byte first, as WAV requires: 16,000 (0x3E80) is written as 80 3E.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// NaN is handled first because clamp would pass it through, and converting NaN to an integer is
// undefined. A sample of 0.5 scales to 16,383.5 and becomes 16,383.
std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::trunc(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// One decoded character with its byte range in the source text, end exclusive, so callers can scan
// by character and still cut slices that never split one.
struct Scalar {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// The loop advances by the decoded length, so it ends only if each decode step covers at least one
// byte.
std::vector<Scalar> scalars(std::string_view text) {
  std::vector<Scalar> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8_at(text, pos);
    out.push_back({step.scalar, pos, pos + step.length});
    pos += step.length;
  }
  return out;
}

// The words are views into `text`, which must outlive them. Leading, trailing and repeated white
// space yields no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<std::size_t> start;
  for (const auto& s : scalars(text)) {
    if (text::is_whitespace(s.value)) {
      if (start) words.push_back(text.substr(*start, s.begin - *start));
      start.reset();
    } else if (!start) {
      start = s.begin;
    }
  }
  if (start) words.push_back(text.substr(*start));
  return words;
}

// Trims only the ends: "Hello," gives "Hello", while "don't" keeps its apostrophe. A word of
// punctuation alone gives an empty view, returned before the indexing below could go out of range.
std::string_view trim_non_alphanumeric(std::string_view word) {
  const auto all = scalars(word);
  std::size_t first = 0;
  while (first < all.size() && !text::is_alphanumeric(all[first].value)) ++first;
  std::size_t last = all.size();
  while (last > first && !text::is_alphanumeric(all[last - 1].value)) --last;
  if (first == last) return {};
  return word.substr(all[first].begin, all[last - 1].end - all[first].begin);
}

bool has_alphanumeric(std::string_view text) {
  for (const auto& s : scalars(text)) {
    if (text::is_alphanumeric(s.value)) return true;
  }
  return false;
}

constexpr char32_t kEighthNote = U'\u266A';

// The asterisk and the eighth note close themselves, so a search for the closer has to begin after
// the opener.
std::optional<char32_t> closer_of(char32_t opener) {
  switch (opener) {
    case U'(':
      return U')';
    case U'[':
      return U']';
    case U'*':
      return U'*';
    case kEighthNote:
      return kEighthNote;
    default:
      return std::nullopt;
  }
}

// The whole inner text must equal a listed word, so "(Music)" is an annotation and "(music
// playing)" is not. An empty pair counts only between eighth notes.
bool is_annotation(char32_t opener, std::string_view inner) {
  static constexpr std::array<std::string_view, 8> kNonSpeech = {
      "silence", "blank_audio", "music", "noise", "laughter", "applause", "laughs", "музыка"};
  const std::string word = text::to_lower(text::trim(inner));
  if (opener == kEighthNote && word.empty()) return true;
  return std::find(kNonSpeech.begin(), kNonSpeech.end(), word) != kNonSpeech.end();
}

// A retry delay: a timer of the runtime raced against the run's stop; true when the timer won.
asio::awaitable<bool> delay_unless_stopped(std::chrono::nanoseconds delay, StopFlag stop) {
  auto waiting = async::sleep(delay);
  auto stopping = stop->raised();
  auto winner = co_await async::race(std::move(stopping), std::move(waiting));
  // The index follows the order of the race's arguments, so 1 is the timer here, while in
  // attempt() 1 is the stop.
  co_return winner.index() == 1;
}

// How one job ended.
enum class Outcome { next, stop };

// One attempt: the transcription raced against the run's stop.
asio::awaitable<Result<std::string>> attempt(TranscribeTurn transcribe, std::vector<std::uint8_t> wav,
                                             Source source, StopFlag stop) {
  // The function, bytes and stop flag are by-value parameters, so the coroutine frame keeps them
  // alive while the race is suspended.
  auto transcription = transcribe(std::move(wav), source);
  auto watcher = stop->raised();
  auto winner = co_await async::race(std::move(transcription), std::move(watcher));
  // A stop is reported as an error code, which handle() recognizes as a quiet end of the run.
  if (winner.index() == 1) co_return Err(std::string(kTranscriptionStopped));
  co_return std::move(std::get<0>(winner));
}

class Decoder {
 public:
  explicit Decoder(CloudDecoderRun run) : run_(std::move(run)) {}

  void run() {
    // Declared first so that it is destroyed last, after DecoderStopped has been sent.
    LiveDecoder live(run_.workers);
    // The run's stop wakes a pop waiting on an empty queue.
    close_when_stopped(run_.queue, run_.stop);
    // If Ready cannot be sent, no job is taken and control goes straight to the DecoderStopped
    // send.
    if (run_.events.blocking_send(EngineEvent{EngineEvent::Ready{}})) {
      while (true) {
        auto job = run_.queue->pop(run_.stop);
        // The flag is read again after the pop, so a job handed out just as the run stops is not
        // started.
        if (!job || stop_requested(run_.stop)) break;
        if (handle(std::move(*job)) == Outcome::stop) break;
      }
    }
    (void)run_.events.blocking_send(EngineEvent{EngineEvent::DecoderStopped{}});
  }

 private:
  std::chrono::nanoseconds now() const { return run_.clock->monotonic(); }

  Outcome fail(std::string message) {
    (void)run_.events.blocking_send(EngineEvent{EngineEvent::Failed{std::move(message)}});
    return Outcome::stop;
  }

  // Waits out `delay` unless the run stops first; false when it stopped.
  bool wait_out(std::chrono::nanoseconds delay) {
    if (stop_requested(run_.stop)) return false;
    if (run_.sleep) {
      run_.sleep(delay);
      // The replacement sleep receives only the delay, not the stop flag, so a stop raised
      // meanwhile is noticed here.
      return !stop_requested(run_.stop);
    }
    auto waiting = delay_unless_stopped(delay, run_.stop);
    // The limit is the delay plus an hour, so the timer is due long before it. An error from the
    // blocking wait counts as a stop.
    auto waited = async::block_on(*run_.runtime, std::move(waiting), delay + kAttemptBound);
    return waited.ok() && *waited && !stop_requested(run_.stop);
  }

  Result<std::string> transcribe_once(const std::vector<std::uint8_t>& wav, Source source) {
    // The bytes are copied into the coroutine for each attempt, which leaves the caller's buffer
    // intact for a retry.
    auto work = attempt(run_.transcribe, wav, source, run_.stop);
    return async::block_on(*run_.runtime, std::move(work), kAttemptBound);
  }

  void finished_without_turn(const DecodeJob& job) { run_.activity->raise_decoded_through(job.end_ms); }

  // Loops until the job is settled. `attempts` counts every try, `provider_failures` only those
  // with a provider code; transient failures in between do not reset the latter.
  Outcome handle(DecodeJob job) {
    auto wav = encode_wav(job.samples);
    if (!wav) return fail(std::move(wav).error());
    // Read once before the first attempt, so retries do not shift the recognition time of the
    // delivered turn.
    const std::chrono::nanoseconds recognized_at = now();
    std::uint32_t attempts = 1;
    std::uint32_t provider_failures = 0;
    std::optional<std::chrono::nanoseconds> first_failure;
    while (true) {
      auto text = transcribe_once(*wav, job.source);
      if (text) return deliver(job, *text, recognized_at);
      const std::string code = std::move(text).error();
      // Both codes end the run without a Failed event.
      if (code == kTranscriptionStopped || code == kListenFinishing) return Outcome::stop;
      const std::chrono::nanoseconds at = now();
      // The first failure of either retried kind starts the window, so time spent on provider
      // retries counts against the transient limit too.
      if (!first_failure) first_failure = at;
      const std::chrono::nanoseconds elapsed = at - *first_failure;
      std::chrono::nanoseconds delay{0};
      if (listed(kTransientCodes, code)) {
        const std::chrono::nanoseconds window = run_.policy.transient_window;
        if (elapsed >= window) return fail(code);
        // With the default policy the third attempt is followed by 1.5 s, and the tenth and later
        // ones by 5 s. At 118 s elapsed the remaining 2 s win, so the last retry falls at the end
        // of the window.
        delay = std::min<std::chrono::nanoseconds>(run_.policy.base_delay * std::min<std::uint32_t>(attempts, 10),
                                                   window - elapsed);
      } else if (listed(kProviderCodes, code)) {
        // The first and second provider failures wait 0.5 s and 1 s by default; the third drops
        // the turn.
        if (provider_failures >= kProviderRetries) {
          drop_turn(job, code, attempts);
          return Outcome::next;
        }
        ++provider_failures;
        delay = run_.policy.base_delay * provider_failures;
      } else {
        return fail(code);
      }
      if (!wait_out(delay)) return Outcome::stop;
      ++attempts;
    }
  }

  void drop_turn(const DecodeJob& job, const std::string& code, std::uint32_t attempts) {
    // The comparison keeps the unsigned subtraction from wrapping when the bounds are reversed.
    const std::uint64_t duration = job.end_ms > job.start_ms ? job.end_ms - job.start_ms : 0;
    json::Value data = json::Value::object();
    data["error"] = code;
    data["attempts"] = attempts;
    data["source"] = json::to_value(job.source);
    data["durationMs"] = duration;
    telemetry::notice(kTurnDroppedOperation, kTurnDroppedMessage, std::move(data));
    finished_without_turn(job);
  }

  Outcome deliver(const DecodeJob& job, const std::string& raw, std::chrono::nanoseconds recognized_at) {
    std::string cleaned = clean_transcript(raw);
    // Tested on the cleaned text, because a raw "[MUSIC]" contains letters but no speech.
    if (!has_alphanumeric(cleaned) || has_runaway_repetition(cleaned)) {
      finished_without_turn(job);
      return Outcome::next;
    }
    EngineEvent::Decoded turn{std::move(cleaned), recognized_at, job.start_ms, job.end_ms, job.source};
    // A turn that cannot be sent ends the run, since later turns would go through the same sender.
    if (!run_.events.blocking_send(EngineEvent{std::move(turn)})) return Outcome::stop;
    return Outcome::next;
  }

  CloudDecoderRun run_;
};

}  // namespace

void run_cloud_decoder(CloudDecoderRun run) { Decoder(std::move(run)).run(); }

Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples) {
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
  // The RIFF size field counts the 36 header bytes after itself plus the data, and must fit in 32
  // bits. Checking here keeps the narrowing casts below from losing bits.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - (kWavHeader - 8)) {
    return Err(std::string("The audio is too long for a WAV file"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(kWavHeader + data_bytes);
  put_tag(out, "RIFF");
  // One second of audio has 32,000 data bytes, so this field holds 32,036.
  put_u32(out, static_cast<std::uint32_t>(kWavHeader - 8 + data_bytes));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);            // size of the format chunk
  put_u16(out, 1);             // PCM
  put_u16(out, 1);             // channels
  put_u32(out, kWavRate);      // frames per second
  put_u32(out, kWavRate * 2);  // bytes per second
  put_u16(out, 2);             // bytes per frame
  put_u16(out, 16);            // bits per sample
  put_tag(out, "data");
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
  // The unsigned cast keeps the two's complement bits: -1 becomes 0xFFFF.
  for (float sample : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(sample)));
  return out;
}

std::string clean_transcript(std::string_view text) {
  const auto all = scalars(text);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < all.size();) {
    const auto closer = closer_of(all[i].value);
    if (closer) {
      std::size_t j = i + 1;
      while (j < all.size() && all[j].value != *closer) ++j;
      // An opener without a closer is ordinary text and is copied below.
      if (j < all.size()) {
        const std::string_view inner = text.substr(all[i].end, all[j].begin - all[i].end);
        if (is_annotation(all[i].value, inner)) {
          // The space keeps neighbours apart: "yes[noise]no" becomes "yes no".
          kept.push_back(' ');
          i = j + 1;
          continue;
        }
      }
    }
    // Only this one character is copied, even when it opens a bracket that stays, so an annotation
    // nested inside is still found: "(well [noise])" ends up as "(well )".
    kept.append(text.substr(all[i].begin, all[i].end - all[i].begin));
    ++i;
  }
  std::string out;
  for (std::string_view word : split_whitespace(kept)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

bool has_runaway_repetition(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : split_whitespace(text)) {
    std::string word = text::to_lower(trim_non_alphanumeric(piece));
    // Pieces of punctuation alone are left out, so a dash between repeats does not hide them.
    if (!word.empty()) words.push_back(std::move(word));
  }
  for (std::size_t n = 1; n <= 12; ++n) {
    // Larger n need even more words, so the search can end here.
    if (words.size() < 4 * n) break;
    const std::size_t from = words.size() - 4 * n;
    bool repeated = true;
    for (std::size_t k = n; k < 4 * n && repeated; ++k) repeated = words[from + k] == words[from + k % n];
    if (repeated) return true;
  }
  return false;
}

}  // namespace kestro::voice
