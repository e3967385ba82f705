// The speech pipeline's cost on one thread: 48 kHz capture chunks resampled and cut into 10 ms
// frames, and the frames run through the voice-activity detector with the real model, at batch
// steps 1 (one model call per 256 ms, as on a machine that keeps up) and 8 (a backed-up capture).
// Prints each as a multiple of real time:
//   build/bench/speech_pipeline_bench [seconds of audio, default 60]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "src/voice/audio/framing.h"
#include "src/voice/audio/vad.h"
#include "tests/support/build_paths.h"

namespace {

using kestro::voice::AudioChunk;
using kestro::voice::AudioFrames;
using kestro::voice::StreamingVad;

// Two seconds of a voiced, vowel-like sound, then a second of faint noise, repeated.
std::vector<AudioChunk> capture(int seconds) {
  constexpr std::uint32_t kRate = 48'000;
  constexpr std::size_t kChunk = 480;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.002);
  std::vector<AudioChunk> chunks;
  std::size_t n = 0;
  for (std::size_t c = 0; c < static_cast<std::size_t>(seconds) * kRate / kChunk; ++c) {
    AudioChunk chunk;
    chunk.sample_rate = kRate;
    chunk.generation = 1;
    chunk.captured_at = n * 1'000'000'000ULL / kRate;
    for (std::size_t i = 0; i < kChunk; ++i, ++n) {
      const double t = static_cast<double>(n) / kRate;
      double value = noise(random);
      if (std::fmod(t, 3.0) < 2.0) {
        const double pitch = 120 + 20 * std::sin(2 * std::numbers::pi * 0.5 * t);
        for (int h = 1; h <= 12; ++h) {
          const double formant = std::exp(-std::pow((h * pitch - 700) / 400, 2)) + 0.5 * std::exp(-std::pow((h * pitch - 1200) / 300, 2));
          value += 0.08 * (formant + 0.05) * std::sin(2 * std::numbers::pi * h * pitch * t);
        }
      }
      const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767));
      chunk.samples.push_back(static_cast<std::uint8_t>(sample & 0xff));
      chunk.samples.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

int run(const std::vector<AudioChunk>& chunks, int seconds, std::size_t batch_steps) {
  auto vad = StreamingVad::open(kestro::test_support::vad_model(), 1);
  if (!vad.ok()) {
    std::fprintf(stderr, "%s\n", vad.error().c_str());
    return 1;
  }
  AudioFrames frames;
  std::size_t segments = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& chunk : chunks) {
    auto cut = frames.push(chunk);
    if (!cut.ok()) {
      std::fprintf(stderr, "%s\n", cut.error().c_str());
      return 1;
    }
    for (const auto& frame : *cut) {
      vad->set_batch_steps(batch_steps);
      auto events = vad->push(frame.samples);
      if (!events.ok()) {
        std::fprintf(stderr, "%s\n", events.error().c_str());
        return 1;
      }
      for (const auto& event : *events) segments += event.kind == kestro::voice::SpeechEvent::Kind::start;
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("48 kHz -> frames -> voice activity, batch steps %zu: %.1fx real time (%d s of audio in %.2f s, %zu segments)\n",
              batch_steps, seconds / elapsed, seconds, elapsed, segments);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) return 2;
  const std::vector<AudioChunk> chunks = capture(seconds);
  if (run(chunks, seconds, 1) != 0) return 1;
  return run(chunks, seconds, 8);
}
