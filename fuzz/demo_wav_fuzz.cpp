// Feeds arbitrary bytes to the reader of the listen demo's recordings, which the platform sends.
// The reader must stay within the bytes it is given; a header it reads is self-consistent, and a
// recording it lets through as a demo question is one whose samples are all there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/voice/demo/demo_audio.h"

namespace {

namespace voice = kestro::voice;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "demo_wav_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = voice::read_wav_header(bytes);
  const auto played = voice::decode_pcm(bytes);
  if (!header.ok()) {
    check(header.error() == voice::kInvalidDemoAudio, "another refusal");
    check(!played.ok(), "a recording without a header was let through");
    return 0;
  }
  check(header->channels > 0 && header->sample_rate > 0, "a header without channels or rate");
  const std::uint64_t sample_bytes = (header->bits_per_sample + 7u) / 8u;
  check(sample_bytes > 0, "a header without sample bytes");
  if (header->data_complete) {
    check(header->total_samples * sample_bytes <= size, "complete data longer than the file");
  }
  if (played.ok()) {
    check(header->channels == 1 && header->bits_per_sample == 16 && header->data_complete &&
              header->total_samples >= 1,
          "an unplayable recording was let through");
    check(voice::demo_duration_ms(*header) == header->total_samples * 1000 / header->sample_rate,
          "the duration does not follow from the samples");
  }
  return 0;
}
