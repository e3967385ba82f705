// Crash-safe file primitives for the documents the application keeps in its data directory.
//
// Replacing and creating writes go through a temporary file in the target's own directory: it is
// filled, flushed to stable storage (fsync), and then renamed into place, after which the
// directory is flushed too. After a failure before that rename the target is untouched and the
// temporary file is gone. Copies across volumes take the same route: the copy is made in a
// temporary file (or directory) beside its destination, flushed, and renamed into place, so a
// copy that fails part-way never leaves a half-written destination.
//
// A process that dies between creating a temporary file and renaming it leaves it behind under
// its ".tmp" name; the target then still holds its previous content. The layer does not remove
// such leftovers.
//
// Every operation blocks on file I/O: call it on a blocking worker thread (or at setup, on the
// main thread). The layer takes no locks; callers serialise writers of one file themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/result.h"
#include "base/time/clock.h"

namespace kestro::storage {

using Path = std::filesystem::path;

// Fixed failure texts of the layer.
inline constexpr std::string_view kNoParentDirectory = "Storage path has no parent directory";
inline constexpr std::string_view kNoFileName = "Storage path has no file name";
inline constexpr std::string_view kSymbolicLink = "Local storage contains a symbolic link";

// The open temporary file handed to a writer: writable and positioned at its start. The layer
// owns and closes it; a writer may change its permission bits through fd().
class WritableFile {
 public:
  WritableFile(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  int fd() const { return fd_; }
  const Path& path() const { return path_; }

  // Writes all of `bytes` at the current position (interrupted writes are repeated).
  Status write_all(std::string_view bytes);

 private:
  int fd_;
  Path path_;
};

// Fills the temporary file. A writer that buffers must have flushed its buffer into the file
// before it returns. Its error text is returned by write_atomic_with unchanged.
using Writer = std::function<Status(WritableFile&)>;

// Replaces `target` with exactly `bytes`. The target then has the permission bits 0666 minus the
// file-creation mask, whatever it had before.
Status write_atomic(const Path& target, std::string_view bytes);

// Replaces `target` with what `writer` puts into the temporary file.
Status write_atomic_with(const Path& target, const Writer& writer);

// write_atomic_with through the temporary file `temporary`, which lies beside the target, instead
// of a fresh unique name: for a caller that removes a leftover of a crash by its name. The
// temporary file is created (mode 0666 minus the file-creation mask) or truncated, and is gone
// after the call. The caller is the only writer of both paths.
Status write_atomic_via(const Path& target, const Path& temporary, const Writer& writer);

// Creates `target` with exactly `bytes`; never replaces an existing file, even one that appears
// while the call runs. An existing target gives code EEXIST. Where placing the temporary file
// crosses volumes, the target is written in place, created new, and removed again if that write
// fails.
Result<void, OsError> create_new_atomic(const Path& target, std::string_view bytes);

// create_new_atomic with the error as text.
Status write_new_atomic(const Path& target, std::string_view bytes);

// The directory that holds `path`: none for an empty path or a root, "." for a bare name.
// Trailing separators are ignored.
std::optional<Path> parent_directory(const Path& path);

// A free sibling name for setting `path` aside: "<name>.<tag>-<unix ms>", then "-1", "-2", ...
// until a name is found under which nothing exists. A name that cannot be examined for another
// reason than its absence (a directory that is a file, a name too long ...) is a failure.
Result<Path> unused_sibling(const Path& path, std::string_view tag,
                            const time::Clock& clock = time::system_clock());

// Moves a damaged file to a free "corrupt" sibling name and returns its new path. The move never
// replaces anything: a name taken in the meantime makes it try the next counter. On failure the
// file stays where it was.
Result<Path> quarantine(const Path& path, const time::Clock& clock = time::system_clock());

// Copies a file to a free "backup" sibling and returns the copy's path. Never overwrites.
Result<Path> backup_copy(const Path& path, const time::Clock& clock = time::system_clock());

// Renames `source` to `destination`, replacing it; across volumes, copies and removes the source.
Status move_file(const Path& source, const Path& destination);

// Renames a directory; across volumes, copies the tree and removes the source. A failed copy
// removes what it created and keeps the source.
Status move_directory(const Path& source, const Path& destination);

// Copies a directory of regular files and directories to `destination`, which must not exist
// yet. The tree is built and flushed in a temporary directory beside the destination and renamed
// into place at the end. Anything else than a file or a directory (a symbolic link, a socket, ...)
// ends the copy with kSymbolicLink; a failed copy leaves nothing behind.
Status copy_tree(const Path& source, const Path& destination);

// Replaces `destination` with a copy of the contents and permission bits of `source`, made and
// flushed in a temporary file beside the destination and renamed over it. The source stays; on
// failure the destination is as it was.
Status replace_by_copy(const Path& source, const Path& destination);

// Flushes a directory's entries to stable storage. Failures are ignored.
void sync_directory(const Path& directory);

// An open file owned by the caller, closed on destruction.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  ~OwnedFile();

  int fd() const { return fd_; }
  const Path& path() const { return path_; }
  // Closes the file now; the path stays known.
  void close();

 private:
  int fd_ = -1;
  Path path_;
};

// Creates a new file named prefix + six random letters or digits + suffix in `directory`
// (relative directories are taken from the working directory), opened for reading and writing,
// close-on-exec, mode 0666 minus the file-creation mask. Names that exist are skipped; after
// 65,536 taken names the error has code EEXIST.
Result<OwnedFile, OsError> create_unique_file(const Path& directory, std::string_view prefix,
                                              std::string_view suffix);

}  // namespace kestro::storage
