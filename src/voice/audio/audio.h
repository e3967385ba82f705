// System audio on its way from the capture callbacks to the speech pipeline: the chunks, the
// bounded capture channel and the cells shared around it, and the mixing of the tap's float
// buffers into mono 16-bit samples.
//
//   auto [sender, receiver] = audio_channel();
//   sender.send(chunk);                          // from the audio thread; never waits
//   auto [chunks, waker] = receiver.take_chunks();
//   auto chunk = chunks.blocking_recv();         // on the segmenter thread
//
// Nothing gets through until the capture is activated (cells().active with origin), and only
// audio captured inside the capture window; chunk times leave `send` rebased to the origin.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/watch.h"
#include "src/voice/transcripts/transcript_records.h"  // Source

namespace kestro::voice {

// One block of captured audio: mono signed 16-bit little-endian PCM. `captured_at` is the host
// time (CLOCK_BOOTTIME, ns) of the first sample as captured, and nanoseconds since the capture
// origin once sent. `generation` changes whenever the native layer reopens the device. A wake-up
// chunk is empty with every field zero.
struct AudioChunk {
  std::vector<std::uint8_t> samples;
  std::uint64_t captured_at = 0;
  std::uint64_t generation = 0;
  std::uint32_t sample_rate = 0;
  Source source = Source::system;
};

inline constexpr std::size_t kCaptureChannelCapacity = 2000;

// The host-time span whose audio is let through: written by the listen session from its lease
// (each field on its own, with release ordering); an end of 0 closes it.
struct CaptureWindow {
  std::atomic<std::uint64_t> since_ns{0};
  std::atomic<std::uint64_t> until_ns{std::numeric_limits<std::uint64_t>::max()};
};

// The atomics the callbacks, the engine, the Listen run and the level meter share.
struct CaptureCells {
  // Chunks are accepted only while true; written with `origin`, with release ordering.
  std::atomic<bool> active{false};
  // Host time chunk times are rebased to (the moment the session was admitted).
  std::atomic<std::uint64_t> origin{0};
  // Host time of the latest send of a chunk with a non-zero sample (raised as a maximum).
  std::atomic<std::uint64_t> last_signal{0};
  // Bits of the f32 peak loudness since the level meter last swapped it to 0.
  std::atomic<std::uint32_t> level{0};
};

class AudioReceiver;

using TextWatchSender = async::WatchSender<std::optional<std::string>>;
using TextWatchReceiver = async::WatchReceiver<std::optional<std::string>>;

// Wakes a consumer blocked on the capture channel without keeping the channel open.
class ChunkWaker {
 public:
  explicit ChunkWaker(async::WeakSender<AudioChunk> sender) : sender_(std::move(sender)) {}
  // Pushes one wake-up chunk if a sender lives and a slot is free; never waits.
  void wake() const;

 private:
  async::WeakSender<AudioChunk> sender_;
};

// The producing end, owned by the callback context (or held open by a demo stream).
class AudioSender {
 public:
  // Gates, measures, trims and rebases `chunk`, then queues it without waiting. A full channel
  // fails the capture. Never waits; allocates nothing but the failure text, once.
  void send(AudioChunk chunk);
  // Ends the capture: inactive from now on, `message` stored unless a failure already is.
  void fail(std::string message);
  // Replaces the device notice (absent while the device works).
  void set_notice(std::optional<std::string> notice);

  CaptureCells& cells() const { return *cells_; }
  const std::shared_ptr<CaptureWindow>& window() const { return window_; }

 private:
  friend std::pair<AudioSender, AudioReceiver> audio_channel();
  AudioSender(async::Sender<AudioChunk> chunks, TextWatchSender failure, TextWatchSender notice,
              std::shared_ptr<CaptureCells> cells, std::shared_ptr<CaptureWindow> window);

  async::Sender<AudioChunk> chunks_;
  TextWatchSender failure_;
  TextWatchSender notice_;
  std::shared_ptr<CaptureCells> cells_;
  std::shared_ptr<CaptureWindow> window_;
};

// The consuming end, handed to the Listen run.
class AudioReceiver {
 public:
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&&) noexcept = default;

  // Moves the live channel out; a later take gets a channel that has already ended.
  std::pair<async::Receiver<AudioChunk>, ChunkWaker> take_chunks();
  // Completes with the capture's failure once one is stored (at once if it is). Never completes
  // when every sender goes without one.
  asio::awaitable<std::string> failure() const;
  // The device notice, to be watched.
  const TextWatchReceiver& notice() const { return notice_; }

  CaptureCells& cells() const { return *cells_; }
  // The cells, for the session's watchers that outlive this receiver.
  const std::shared_ptr<CaptureCells>& shared_cells() const { return cells_; }
  const std::shared_ptr<CaptureWindow>& window() const { return window_; }

 private:
  friend std::pair<AudioSender, AudioReceiver> audio_channel();
  AudioReceiver(async::Receiver<AudioChunk> chunks, async::WeakSender<AudioChunk> waker, TextWatchReceiver failure,
                TextWatchReceiver notice, std::shared_ptr<CaptureCells> cells, std::shared_ptr<CaptureWindow> window);

  async::Receiver<AudioChunk> chunks_;
  async::WeakSender<AudioChunk> waker_;
  TextWatchReceiver failure_;
  TextWatchReceiver notice_;
  std::shared_ptr<CaptureCells> cells_;
  std::shared_ptr<CaptureWindow> window_;
};

// A capture channel of kCaptureChannelCapacity chunks with fresh cells: inactive, window open.
std::pair<AudioSender, AudioReceiver> audio_channel();

// The f32 value of the `level` cell's bits.
float level_from_bits(std::uint32_t bits);

// Mixes `frame_count` frames of interleaved f32 buffers (buffer k has channel_counts[k] channels)
// into mono 16-bit little-endian PCM: the mean over `total_channels`, clamped to ±1.0, scaled by
// 32,768 below zero and 32,767 above, rounded half away from zero. 2 × frame_count bytes.
std::vector<std::uint8_t> mono_f32_to_pcm16(std::uint32_t frame_count, std::span<const float* const> buffers,
                                            std::span<const std::uint32_t> channel_counts,
                                            std::uint32_t total_channels);

// The native audio clock (CLOCK_BOOTTIME) in nanoseconds.
std::uint64_t host_time_ns();

}  // namespace kestro::voice
