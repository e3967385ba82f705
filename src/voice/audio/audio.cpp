/*
 * Carries captured blocks from the audio thread to a consumer through a bounded queue, with
 * gating, metering and trimming done on the sending side. audio_channel builds both ends around
 * one CaptureCells and one CaptureWindow, so values stored through either end steer later sends.
 * mono_f32_to_pcm16 produces the byte layout that send measures and cuts. A full queue becomes a
 * stored failure that also deactivates the capture; the receiving end learns of it through
 * failure(), not through the chunks.
 */
#include "src/voice/audio/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/async/notify.h"
#include "native/kestro_native.h"
#include "src/voice/audio/audio_errors.h"

namespace kestro::voice {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

// Little-endian: bytes 00 80 give 0x8000, which reads as -32768. The caller keeps 2 * index + 1
// inside the vector.
std::int16_t sample_at(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8)));
}

// Lifts the cell to `value` unless it is already as high. A failed exchange reloads `current`, so
// the loop ends once another thread has stored something at least as large.
template <class T>
void raise_to(std::atomic<T>& cell, T value) {
  T current = cell.load(std::memory_order_relaxed);
  while (current < value && !cell.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// Root mean square of the samples, as a fraction of full scale, at most 1.
float loudness(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  // `count` must not be 0, because the mean divides by it; send checks that first.
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double value = sample_at(bytes, i) / 32768.0;
    sum += value * value;
  }
  return std::min(static_cast<float>(std::sqrt(sum / static_cast<double>(count))), 1.0f);
}

bool has_signal(const std::vector<std::uint8_t>& bytes) {
  // An odd trailing byte is no whole sample, so it is left out of the test.
  const std::size_t whole = bytes.size() / 2 * 2;
  return std::any_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole),
                     [](std::uint8_t byte) { return byte != 0; });
}

// Waits for a stored failure; when the senders go without one, waits for ever (until cancelled).
asio::awaitable<std::string> wait_for_failure(TextWatchReceiver failure) {
  const auto stored = [](const std::optional<std::string>& text) { return text.has_value(); };
  const Status waited = co_await failure.wait_for(stored);
  // There is no text to return here. Nothing signals this local Notify, so the coroutine parks and
  // never reaches the dereference below with an empty optional.
  if (!waited) {
    async::Notify never;
    co_await never.notified();
  }
  co_return **failure.borrow();
}

}  // namespace

void ChunkWaker::wake() const {
  if (auto sender = sender_.upgrade()) (void)sender->try_send(AudioChunk{});
}

AudioSender::AudioSender(async::Sender<AudioChunk> chunks, TextWatchSender failure, TextWatchSender notice,
                         std::shared_ptr<CaptureCells> cells, std::shared_ptr<CaptureWindow> window)
    : chunks_(std::move(chunks)),
      failure_(std::move(failure)),
      notice_(std::move(notice)),
      cells_(std::move(cells)),
      window_(std::move(window)) {}

void AudioSender::send(AudioChunk chunk) {
  CaptureCells& cells = *cells_;
  // The acquire load pairs with the release store of `active`, so an `origin` stored before it is
  // visible below. Microphone blocks stop here and do not even move the level.
  if (!cells.active.load(std::memory_order_acquire) || chunk.source == Source::microphone) return;

  // The level reflects everything captured while active, whatever the window lets through.
  if (const std::size_t count = chunk.samples.size() / 2; count > 0) {
    // Floats that are not negative sort the same way as their bit patterns, so an integer maximum
    // keeps the loudest value.
    raise_to(cells.level, std::bit_cast<std::uint32_t>(loudness(chunk.samples, count)));
  }

  const std::uint64_t origin = cells.origin.load(std::memory_order_acquire);
  const std::uint64_t window_start = window_->since_ns.load(std::memory_order_acquire);
  const std::uint64_t window_end = window_->until_ns.load(std::memory_order_acquire);
  const std::uint64_t begin = std::max(origin, window_start);
  std::uint64_t at = chunk.captured_at;
  // A window that is closed (end 0) or ends by the effective start lets nothing through, nor does
  // a block that starts at or after the end.
  if (!(window_end > begin && window_end > at)) return;

  const std::uint64_t rate = chunk.sample_rate;
  if (window_end != kOpenEnd && rate != 0) {
    // Whole samples before the end; a count beyond any real chunk means no limit.
    const unsigned __int128 keep = static_cast<unsigned __int128>(window_end - at) * rate / kNanosPerSecond;
    if (keep <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) &&
        2 * keep <= chunk.samples.size()) {
      chunk.samples.resize(static_cast<std::size_t>(2 * keep));
    }
  }
  // The end is cut before the front because both cuts are measured from the original `at`, which
  // the front cut moves.
  if (begin > at && rate != 0) {
    // Drops every sample that starts before the effective start.
    const unsigned __int128 overlap = static_cast<unsigned __int128>(begin - at) * rate;
    // Rounds up, so a sample already begun at the effective start goes too: 10,000 ns at 48,000 Hz
    // is 0.48 samples, which drops 1 and moves `at` on by 20,833 ns.
    const unsigned __int128 late = (overlap + kNanosPerSecond - 1) / kNanosPerSecond;
    const std::size_t count = chunk.samples.size() / 2;
    const auto drop = static_cast<std::size_t>(std::min<unsigned __int128>(late, count));
    chunk.samples.erase(chunk.samples.begin(), chunk.samples.begin() + static_cast<std::ptrdiff_t>(2 * drop));
    at += static_cast<std::uint64_t>(static_cast<unsigned __int128>(drop) * kNanosPerSecond / rate);
    if (chunk.samples.size() / 2 == 0) return;
  } else if (chunk.samples.empty()) {
    // Also catches a block that the end cut emptied. Empty chunks are left to ChunkWaker as its
    // wake-up.
    return;
  }

  // Tested after trimming, so sound outside the window does not count as signal. The time stored
  // is now, not the capture time.
  if (has_signal(chunk.samples)) raise_to(cells.last_signal, host_time_ns());
  // With a known rate the trimming has already brought `at` up to the origin. A block of rate 0 is
  // not trimmed, and without the clamp its subtraction could wrap.
  chunk.captured_at = at < origin ? 0 : at - origin;

  const Status sent = chunks_.try_send(std::move(chunk));
  // Other send errors, such as a closed channel, are dropped without failing the capture.
  if (!sent && sent.error() == async::errors::kChannelFull) fail(std::string(audio_errors::kCannotKeepUp));
}

void AudioSender::fail(std::string message) {
  // Cleared before the message is published, so whoever sees the failure finds the capture already
  // inactive.
  cells_->active.store(false, std::memory_order_release);
  failure_.send_if_modified([&message](std::optional<std::string>& stored) {
    // The first failure wins; false reports that nothing changed.
    if (stored) return false;
    stored = std::move(message);
    return true;
  });
}

void AudioSender::set_notice(std::optional<std::string> notice) { notice_.send_replace(std::move(notice)); }

AudioReceiver::AudioReceiver(async::Receiver<AudioChunk> chunks, async::WeakSender<AudioChunk> waker,
                             TextWatchReceiver failure, TextWatchReceiver notice, std::shared_ptr<CaptureCells> cells,
                             std::shared_ptr<CaptureWindow> window)
    : chunks_(std::move(chunks)),
      waker_(std::move(waker)),
      failure_(std::move(failure)),
      notice_(std::move(notice)),
      cells_(std::move(cells)),
      window_(std::move(window)) {}

std::pair<async::Receiver<AudioChunk>, ChunkWaker> AudioReceiver::take_chunks() {
  // The fresh channel's only sender goes at the end of this statement: it has ended already.
  auto ended = async::channel<AudioChunk>(1).second;
  auto live = std::exchange(chunks_, std::move(ended));
  // The weak sender is copied, so a later take still returns a waker for the original channel.
  return {std::move(live), ChunkWaker(waker_)};
}

// The watch receiver is copied into the coroutine, so the wait does not depend on this
// AudioReceiver staying alive.
asio::awaitable<std::string> AudioReceiver::failure() const { return wait_for_failure(failure_); }

std::pair<AudioSender, AudioReceiver> audio_channel() {
  auto [chunks_tx, chunks_rx] = async::channel<AudioChunk>(kCaptureChannelCapacity);
  auto [failure_tx, failure_rx] = async::watch<std::optional<std::string>>(std::nullopt);
  auto [notice_tx, notice_rx] = async::watch<std::optional<std::string>>(std::nullopt);
  auto cells = std::make_shared<CaptureCells>();
  auto window = std::make_shared<CaptureWindow>();
  // Must come before chunks_tx is moved into the sender.
  auto waker = chunks_tx.downgrade();
  AudioSender sender(std::move(chunks_tx), std::move(failure_tx), std::move(notice_tx), cells, window);
  AudioReceiver receiver(std::move(chunks_rx), std::move(waker), std::move(failure_rx), std::move(notice_rx),
                         std::move(cells), std::move(window));
  return {std::move(sender), std::move(receiver)};
}

float level_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

std::vector<std::uint8_t> mono_f32_to_pcm16(std::uint32_t frame_count, std::span<const float* const> buffers,
                                            std::span<const std::uint32_t> channel_counts,
                                            std::uint32_t total_channels) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * static_cast<std::size_t>(frame_count));
  const float divisor = static_cast<float>(total_channels);
  for (std::size_t frame = 0; frame < frame_count; ++frame) {
    float sum = 0;
    for (std::size_t k = 0; k < buffers.size() && k < channel_counts.size(); ++k) {
      const std::size_t count = channel_counts[k];
      // Each buffer must hold frame_count * count floats, interleaved by channel.
      for (std::size_t channel = 0; channel < count; ++channel) sum += buffers[k][frame * count + channel];
    }
    const float mean = sum / divisor;
    std::int16_t sample = 0;
    // A NaN mean, which zero total channels also gives (0 / 0), becomes silence; converting NaN to
    // an integer is undefined.
    if (!std::isnan(mean)) {
      const float clamped = std::clamp(mean, -1.0f, 1.0f);
      // The two scales let both ends fit 16 bits: -1.0 gives -32768 and 1.0 gives 32767, while 0.5
      // gives 16383.5, rounded to 16384.
      const float scaled = std::round(clamped < 0 ? clamped * 32768.0f : clamped * 32767.0f);
      sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    const auto bits = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::uint8_t>(bits & 0xff));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

std::uint64_t host_time_ns() { return kestro_audio_host_time_ns(); }

}  // namespace kestro::voice
