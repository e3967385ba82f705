// The bytes a second launch hands to the running instance (see single_instance.h): the magic
// "KSI1", the argument count, each argument and then the working folder, every count and length a
// 32-bit number in the machine's byte order. Apart from the socket code so that the decoder can
// be exercised on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::framework::single_instance {

// What a second launch hands over.
struct Launch {
  std::vector<std::string> args;  // argv[0] first
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// A hand-over is a command line: a megabyte is far more than any real one.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// The bytes of one hand-over, and back. Decoding refuses truncated or oversized messages.
std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view bytes);

}  // namespace kestro::framework::single_instance
