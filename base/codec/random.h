// Bytes from the kernel's random source (getrandom(2)), for keys, secrets and identifiers.
#pragma once

#include <cstddef>
#include <string>

#include "base/core/result.h"

namespace kestro::codec {

// `n` random bytes. Fails with the system's error text when the random source fails.
Result<std::string> random_bytes(std::size_t n);

// Fills `size` bytes at `out`; the same failure as random_bytes.
Status fill_random(void* out, std::size_t size);

}  // namespace kestro::codec
