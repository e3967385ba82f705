// Reading a whole file into memory, telling a missing file from other failures.
//
// The reader is meant for files that someone else may have put in place of the application's
// own: a named pipe there must not block the caller, a link to a device must not feed it without
// end, and a huge file must not be taken into memory. So it opens without blocking and without
// following a final symbolic link, accepts only a regular file of at most `limit` bytes, and
// reads at most one byte more than that. Everything else is refused with a FileRefusal that the
// caller can tell from a failed system call and treat as an unusable file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/os_error.h"
#include "base/core/result.h"

namespace kestro {

// The limit of a read that names none: far above any document the application keeps.
inline constexpr std::size_t kWholeFileDefaultLimit = 16u << 20;

// Texts of the refusals. The too-large text is followed by the limit and " bytes".
inline constexpr std::string_view kFileIsSymbolicLink = "The file is a symbolic link";
inline constexpr std::string_view kFileNotRegular = "The file is not a regular file";
inline constexpr std::string_view kFileTooLarge = "The file is larger than ";

// Why a read refused a file it could open or name.
enum class FileRefusal {
  kNone,            // not refused: a system call failed (see FileReadError::code)
  kSymbolicLink,    // the last part of the path is a symbolic link
  kNotRegularFile,  // a folder, named pipe, socket or device
  kTooLarge,        // a regular file of more than the limit
};

struct FileReadError {
  // The errno of the failed system call (ENOENT for a missing file); 0 for a refusal, EISDIR for
  // a refused folder.
  int code = 0;
  FileRefusal refusal = FileRefusal::kNone;
  // os_error_text(code), or the refusal's text (a folder keeps the system's "Is a directory").
  std::string message;

  // The file is there but is no file this reader takes.
  bool refused() const { return refusal != FileRefusal::kNone; }
  bool operator==(const FileReadError&) const = default;
};

// A failed system call as a FileReadError.
FileReadError file_read_error(int code);

// Hands the file's bytes to `append` in pieces, in order, after the checks above. Fails with the
// errno of the failed open or read (ENOENT for a missing file) or with a refusal; a file that
// grows past `limit` while it is read is refused as too large after `limit` bytes were handed on.
Result<std::monostate, FileReadError> read_file_pieces(
    const std::filesystem::path& path, std::size_t limit,
    const std::function<void(std::span<const char>)>& append);

// The whole file as `Bytes` (std::string, std::vector<std::uint8_t>, ...), after the checks above.
template <class Bytes = std::string>
Result<Bytes, FileReadError> read_whole_file(const std::filesystem::path& path,
                                             std::size_t limit = kWholeFileDefaultLimit) {
  Bytes bytes;
  auto read = read_file_pieces(path, limit, [&bytes](std::span<const char> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  });
  if (!read.ok()) return Err(std::move(read).error());
  return bytes;
}

}  // namespace kestro
