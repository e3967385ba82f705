// Reading a whole file into memory, telling a missing file from other failures, and writing one
// with a plain (not atomic) write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/core/os_error.h"
#include "base/core/result.h"

namespace kestro {

// Hands the file's bytes to `append` in pieces, in order. Fails with the errno of the failed open
// or read (ENOENT for a missing file).
Result<std::monostate, OsError> read_file_pieces(const std::filesystem::path& path,
                                                       const std::function<void(std::span<const char>)>& append);

// The whole file as `Bytes` (std::string, std::vector<std::uint8_t>, ...).
template <class Bytes = std::string>
Result<Bytes, OsError> read_whole_file(const std::filesystem::path& path) {
  Bytes bytes;
  auto read = read_file_pieces(path, [&bytes](std::span<const char> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  });
  if (!read.ok()) return Err(std::move(read).error());
  return bytes;
}

// Creates or truncates the file with `mode` (less the umask) and writes all of `bytes`. Not
// atomic: a crash can leave a partial file. Fails with os_error_text of the failing call.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace kestro
