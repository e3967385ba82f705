// The recordings of the listen demo: RIFF/WAVE files the platform prepares, one spoken question
// each. Their reader takes bytes from outside and is a pure function of them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/core/result.h"

namespace kestro::voice {

inline constexpr std::string_view kInvalidDemoAudio = "INVALID_DEMO_AUDIO";

// What a RIFF/WAVE header says of its samples.
struct WavHeader {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool float_samples = false;
  // Samples of all channels together that the data chunk declares.
  std::uint64_t total_samples = 0;
  // The data chunk's bytes that the file holds whole.
  bool data_complete = false;
};

// Reads a RIFF/WAVE header as a standard PCM reader does: "fmt " (16, 18 or 40 bytes; integer or
// float PCM, also in the extensible form) before "data", other chunks skipped with their pad
// byte, block alignment matching channels and sample size. INVALID_DEMO_AUDIO otherwise.
Result<WavHeader> read_wav_header(std::string_view bytes);

// Whether a recording can be played as a demo question: one channel, 8,000 to 48,000 Hz, 16-bit
// integer samples, at least one sample, every sample present. INVALID_DEMO_AUDIO otherwise.
Status decode_pcm(std::string_view bytes);

// The turn length of a recording in whole milliseconds.
std::uint64_t demo_duration_ms(const WavHeader& header);

}  // namespace kestro::voice
