/*
 * Serialises a JSON value to a file while counting its bytes against a limit. write_limited picks
 * the limit, makes the parent folder and runs the serialiser inside the write_atomic_with
 * callback, with a LimitedWriter between serialiser and file. The writer has to be flushed once
 * the serialiser is done, because the end of the text may still be in its buffer.
 */
#include "src/storage/notes_storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/core/os_error.h"

namespace kestro::storage {

LimitedWriter::LimitedWriter(WritableFile& file, std::uint64_t limit)
    : file_(file), limit_(limit) {
  buffer_.reserve(kBufferSize);
}

Status LimitedWriter::write(std::string_view bytes) {
  const std::uint64_t room = written_ < limit_ ? limit_ - written_ : 0;
  if (bytes.size() > room) {
    exceeded_ = true;
    return Err(kNotesLimitReached);
  }
  // With 8000 bytes buffered, a 300-byte piece exceeds the 192 free, so the buffer goes out first,
  // which keeps the bytes in order.
  if (bytes.size() > kBufferSize - buffer_.size()) {
    KESTRO_TRY(flush());
    if (bytes.size() >= kBufferSize) {
      KESTRO_TRY(file_.write_all(bytes));
      written_ += bytes.size();
      return {};
    }
  }
  buffer_.append(bytes);
  written_ += bytes.size();
  return {};
}

Status LimitedWriter::flush() {
  if (buffer_.empty()) return {};
  KESTRO_TRY(file_.write_all(buffer_));
  buffer_.clear();
  return {};
}

Result<std::uint64_t> write_limited(const Path& path, const json::Value& value,
                                    std::uint64_t limit, bool pretty) {
  std::uint64_t current = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    current = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return os_err();
  }

  std::optional<Path> parent = parent_directory(path);
  if (!parent) return Err(kNotesNoParentDirectory);
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return os_err(ec.value());

  // With a limit of 64 MiB, a file already at 70 MiB can still be rewritten at up to 70 MiB.
  const std::uint64_t effective = std::max(limit, current);
  std::uint64_t written = 0;
  KESTRO_TRY(write_atomic_with(path, [&](WritableFile& file) -> Status {
    LimitedWriter writer(file, effective);
    Status serialised =
        pretty ? json::write_pretty_to(value, writer) : json::write_compact_to(value, writer);
    // Tested before the serialiser's own status, so a refusal by size is reported with the limit
    // text.
    if (writer.exceeded()) return Err(kNotesLimitReached);
    KESTRO_TRY(std::move(serialised));
    KESTRO_TRY(writer.flush());
    written = writer.written();
    return {};
  }));
  return written;
}

Status save(const Path& path, const json::Value& value) {
  KESTRO_TRY(write_limited(path, value, kNotesLimit, true));
  return {};
}

}  // namespace kestro::storage
