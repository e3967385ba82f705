#include "base/codec/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/core/os_error.h"

namespace kestro::codec {

Status fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Without flags getrandom blocks until the pool is initialised and never returns weak bytes.
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  KESTRO_TRY(fill_random(bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace kestro::codec
