// The size-limited JSON writer for documents in which the user's notes can grow without bound:
// the sessions checkpoint, the deleted-sessions queue, the selection file, saved cloud-action
// results and the listen session's files.
//
// The document goes through the atomic file layer: the JSON kit streams its text into the
// temporary file, and the bytes are counted against the limit as they are produced, so a document
// that outgrows the limit is refused at the first piece past it (its whole text is never built)
// and before it can replace the good file on disk; every failure leaves the old document in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/storage/local_storage.h"

namespace kestro::storage {

// The default byte limit of a document: 64 MiB.
inline constexpr std::uint64_t kNotesLimit = 64ull * 1024 * 1024;

inline constexpr std::string_view kNotesLimitReached =
    "Local notes have reached the 64 MiB limit. Export and delete older sessions to save more "
    "notes.";
inline constexpr std::string_view kNotesNoParentDirectory = "Notes storage has no parent directory";

// The byte stream a document is written through: an 8 KiB buffer in front of the temporary file,
// and a count of the bytes accepted against a limit for the whole document. Each piece of text
// the JSON writer hands over is one request.
class LimitedWriter : public json::Sink {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  LimitedWriter(WritableFile& file, std::uint64_t limit);

  // Accepts all of `bytes`, or, when they would take the total past the limit, none of them:
  // the writer is then exceeded and answers kNotesLimitReached. A total equal to the limit is
  // accepted.
  Status write(std::string_view bytes) override;

  // Writes the buffered rest into the file.
  Status flush();

  std::uint64_t written() const { return written_; }
  bool exceeded() const { return exceeded_; }

 private:
  WritableFile& file_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_;
  bool exceeded_ = false;
};

// Writes `value` to `path` atomically, pretty (two-space indentation, no final line break) or
// compact, refusing a document longer than the larger of `limit` and the file's current size.
// Creates missing parent folders. Returns the number of bytes written.
Result<std::uint64_t> write_limited(const Path& path, const json::Value& value,
                                    std::uint64_t limit, bool pretty);

// The same for a record of the JSON kit. The record becomes a JSON value first (its own
// structure, not its text), which is then streamed.
template <class T>
Result<std::uint64_t> write_limited(const Path& path, const T& record, std::uint64_t limit,
                                    bool pretty) {
  return write_limited(path, json::to_value(record), limit, pretty);
}

// write_limited with the 64 MiB limit and the pretty form.
Status save(const Path& path, const json::Value& value);

template <class T>
Status save(const Path& path, const T& record) {
  return save(path, json::to_value(record));
}

}  // namespace kestro::storage
