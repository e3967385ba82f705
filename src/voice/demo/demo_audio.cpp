/*
 * Walks the chunks of a WAV recording held in memory and decides whether it can serve as a demo
 * question. The walk fills a header from the format chunk and then measures the data chunk against
 * it, so the format has to come first. The stricter playability check runs the same walk and tests
 * the header it returns; the sample values are not examined. Every failure gives the same error
 * code.
 */
#include "src/voice/demo/demo_audio.h"

#include <cstddef>
#include <string>

namespace kestro::voice {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the sub-format GUIDs of integer and float PCM (after their 16-bit tag).
constexpr std::string_view kSubFormatTail{"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14};
constexpr std::uint32_t kLowestRate = 8'000;
constexpr std::uint32_t kHighestRate = 48'000;

// The caller guarantees that at + 1 lies inside the bytes. Without the unsigned casts a byte from
// 0x80 up could sign-extend and spoil the combined value.
std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(le16(bytes, at)) | (static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16);
}

Result<WavHeader> invalid_audio() { return Err(std::string(kInvalidDemoAudio)); }

// The "fmt " chunk's body.
Status read_format(std::string_view chunk, WavHeader& header) {
  if (chunk.size() != 16 && chunk.size() != 18 && chunk.size() != 40) return Err(std::string(kInvalidDemoAudio));
  std::uint16_t tag = le16(chunk, 0);
  header.channels = le16(chunk, 2);
  header.sample_rate = le32(chunk, 4);
  const std::uint16_t block_align = le16(chunk, 12);
  header.bits_per_sample = le16(chunk, 14);
  // The extensible form carries the real tag in its sub-format, so tag is replaced and the checks
  // below judge that one. bits_per_sample stays the container size: 24 valid bits in 32 count as
  // 32.
  if (tag == kFormatExtensible) {
    if (chunk.size() != 40 || le16(chunk, 16) != 22) return Err(std::string(kInvalidDemoAudio));
    const std::uint16_t valid_bits = le16(chunk, 18);
    if (valid_bits == 0 || valid_bits > header.bits_per_sample) return Err(std::string(kInvalidDemoAudio));
    if (chunk.substr(26) != kSubFormatTail) return Err(std::string(kInvalidDemoAudio));
    tag = le16(chunk, 24);
  }
  if (header.channels == 0 || header.sample_rate == 0) return Err(std::string(kInvalidDemoAudio));
  const std::uint32_t sample_bytes = (header.bits_per_sample + 7u) / 8u;
  if (static_cast<std::uint32_t>(block_align) != header.channels * sample_bytes) {
    return Err(std::string(kInvalidDemoAudio));
  }
  if (tag == kFormatPcm) {
    const std::uint16_t bits = header.bits_per_sample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return Err(std::string(kInvalidDemoAudio));
    header.float_samples = false;
  } else if (tag == kFormatFloat) {
    if (header.bits_per_sample != 32 && header.bits_per_sample != 64) return Err(std::string(kInvalidDemoAudio));
    header.float_samples = true;
  } else {
    return Err(std::string(kInvalidDemoAudio));
  }
  return {};
}

}  // namespace

Result<WavHeader> read_wav_header(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return invalid_audio();
  WavHeader header;
  bool format_read = false;
  std::size_t at = 12;
  while (true) {
    // Every skip is checked against left, so at never passes the end and this subtraction cannot
    // wrap.
    if (bytes.size() - at < 8) return invalid_audio();
    const std::string_view id = bytes.substr(at, 4);
    const std::uint64_t length = le32(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::uint64_t left = bytes.size() - body;
    if (id == "fmt ") {
      if (format_read || length > left) return invalid_audio();
      KESTRO_TRY(read_format(bytes.substr(body, length), header));
      format_read = true;
    } else if (id == "data") {
      if (!format_read) return invalid_audio();
      const std::uint32_t sample_bytes = (header.bits_per_sample + 7u) / 8u;
      // An accepted format makes both divisors nonzero. A length that does not fit only marks the
      // data incomplete: in 16-bit mono, 5 declared bytes give 2 samples and a remainder of 1.
      header.total_samples = length / sample_bytes;
      header.data_complete = length <= left && length % (sample_bytes * header.channels) == 0;
      return header;
    }
    // In 64 bits the pad byte cannot overflow even the largest length; a 5-byte chunk takes 6.
    const std::uint64_t skipped = length + (length & 1u);
    if (skipped > left) return invalid_audio();
    at = body + static_cast<std::size_t>(skipped);
  }
}

Status decode_pcm(std::string_view bytes) {
  const WavHeader header = KESTRO_TRY(read_wav_header(bytes));
  const bool passes = header.channels == 1 && header.sample_rate >= kLowestRate &&
                      header.sample_rate <= kHighestRate && header.bits_per_sample == 16 &&
                      !header.float_samples && header.total_samples >= 1 && header.data_complete;
  if (!passes) return Err(std::string(kInvalidDemoAudio));
  return {};
}

std::uint64_t demo_duration_ms(const WavHeader& header) {
  if (header.channels == 0 || header.sample_rate == 0) return 0;
  // Multiplying before dividing by the rate keeps part-seconds: 24,000 mono samples at 16,000 Hz
  // give 1500 ms, not 1000.
  return header.total_samples / header.channels * 1000 / header.sample_rate;
}

}  // namespace kestro::voice
