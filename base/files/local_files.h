// Crash-safe file primitives: for the documents an application keeps in its data directory, and
// for anything else that must be whole after a crash or a power cut.
//
// Replacing and creating writes go through a temporary file in the target's own directory: it is
// filled, flushed to stable storage (fsync), and then renamed into place, after which the
// directory is flushed too. After a failure before that rename the target is untouched and the
// temporary file is gone. Copies across volumes take the same route: the copy is made in a
// temporary file (or directory) beside its destination, flushed, and renamed into place, so a
// copy that fails part-way never leaves a half-written destination.
//
// What the layer creates is private to the user, whatever the file-creation mask: files have the
// permission bits 0600 (owner read and write) and directories 0700. The application's documents
// are nobody else's business on a shared machine.
//
// A process that dies between creating a temporary file and renaming it leaves it behind under
// its ".tmp" name; the target then still holds its previous content. remove_stale_temporaries
// clears such leftovers once they are old enough not to belong to a write in progress; the
// application runs it over its folders at start-up.
//
// Every operation blocks on file I/O: call it on a blocking worker thread (or at setup, on the
// main thread). The layer takes no locks; callers serialise writers of one file themselves.
//
// The rare fallbacks it takes (a cross-volume rename done by copying, a moved source it could not
// remove) are told to the Reporter the application installs (telemetry installs its own with its
// first client); see set_reporter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/result.h"
#include "base/core/unique_fd.h"
#include "base/json/value.h"
#include "base/time/clock.h"

namespace kestro::files {

using Path = std::filesystem::path;

// Where the layer tells of its fallbacks. `notice_once` gets the operation "local_storage", a fixed
// message per kind of fallback and its details; `error` a line about a failure no caller sees.
// Either may be null. Both are called on the thread of the operation.
struct Reporter {
  void (*notice_once)(std::string_view operation, std::string_view message, json::Value data) = nullptr;
  void (*error)(std::string_view message) = nullptr;
};

// Installs `reporter` for the whole process (thread-safe); none is installed at first.
void set_reporter(Reporter reporter);

// Fixed failure texts of the layer.
inline constexpr std::string_view kNoParentDirectory = "Storage path has no parent directory";
inline constexpr std::string_view kNoFileName = "Storage path has no file name";
inline constexpr std::string_view kSymbolicLink = "Local storage contains a symbolic link";

// The permission bits of every file and directory the layer creates.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirectoryMode = 0700;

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

// Replaces `target` with exactly `bytes`. The target then has the permission bits 0600, whatever
// it had before and whatever the file-creation mask.
Status write_atomic(const Path& target, std::string_view bytes);

// Replaces `target` with what `writer` puts into the temporary file.
Status write_atomic_with(const Path& target, const Writer& writer);

// write_atomic_with through the temporary file `temporary`, which lies beside the target, instead
// of a fresh unique name: for a caller that removes a leftover of a crash by its name. The
// temporary file is created or truncated and given the mode 0600, and is gone after the call. The
// caller is the only writer of both paths.
Status write_atomic_via(const Path& target, const Path& temporary, const Writer& writer);

// Creates `target` with exactly `bytes` and the mode 0600; never replaces an existing file, even
// one that appears while the call runs. An existing target gives code EEXIST. Where placing the
// temporary file crosses volumes, the target is written in place, created new, and removed again
// if that write fails.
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

// Copies a file to a free "backup" sibling (mode 0600) and returns the copy's path. Never
// overwrites. A file over kStoredDocumentReadLimit is not copied.
Result<Path> backup_copy(const Path& path, const time::Clock& clock = time::system_clock());

// Renames `source` to `destination`, replacing it; across volumes, copies and removes the source
// (the copy has the mode 0600).
Status move_file(const Path& source, const Path& destination);

// Renames a directory; across volumes, copies the tree and removes the source. A failed copy
// removes what it created and keeps the source.
Status move_directory(const Path& source, const Path& destination);

// Copies a directory of regular files and directories to `destination`, which must not exist
// yet. The tree is built and flushed in a temporary directory beside the destination and renamed
// into place at the end; its files have the mode 0600 and its directories 0700. Anything else
// than a file or a directory (a symbolic link, a socket, ...) ends the copy with kSymbolicLink; a
// failed copy leaves nothing behind.
Status copy_tree(const Path& source, const Path& destination);

// Replaces `destination` with a copy of the contents of `source`, made and flushed in a temporary
// file beside the destination (mode 0600) and renamed over it. The source's permission bits are
// not carried over. The source stays; on failure the destination is as it was.
Status replace_by_copy(const Path& source, const Path& destination);

// Flushes a directory's entries to stable storage. Failures are ignored.
void sync_directory(const Path& directory);

// Flushes the tree at the directory `root` to stable storage before it is renamed into place: the
// contents of every regular file and the entries of every directory, `root` included. Symbolic
// links are not followed (their entries are flushed with their directory). Fails with the first
// open, read of a directory or flush that fails.
Status sync_tree(const Path& root);

// An open file owned by the caller, closed on destruction.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(unique_fd fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const Path& path() const { return path_; }
  // Closes the file now; the path stays known.
  void close() { fd_.reset(); }

 private:
  unique_fd fd_;
  Path path_;
};

// Creates a new file named prefix + six random letters or digits + suffix in `directory`
// (relative directories are taken from the working directory), opened for reading and writing,
// close-on-exec, mode 0600 whatever the file-creation mask. Names that exist are skipped; after
// 65,536 taken names the error has code EEXIST.
Result<OwnedFile, OsError> create_unique_file(const Path& directory, std::string_view prefix,
                                              std::string_view suffix);

// Opens the private file `path` for writing with the extra open flags (O_APPEND, O_TRUNC, O_EXCL),
// creating a missing file with the mode 0600, without following a final symbolic link and without
// waiting for a reader of a named pipe. None, with nothing opened or left open, when what is there
// is no regular file; the system's error text when the open fails otherwise. For files that only
// this application writes, in folders where something else may have been put in their place.
Result<std::optional<OwnedFile>> open_private_file(const Path& path, int flags);

// Makes `directory` a folder that only its owner can list and enter: created with the mode 0700
// when missing (missing ancestors too, 0700 as the XDG base-directory rules ask), and set to 0700
// when it exists with other permission bits. A final symbolic link is followed: a user who links
// the folder elsewhere keeps the link. Fails with the system's error text, for example for a
// folder of another user.
Status make_private_directory(const Path& directory);

// The largest document that is read back whole (a store's checkpoint and journal, a queue, a log, a
// file being backed up): far above what an application keeps in such files, yet a file there that
// is not a regular one, or one that never ends, cannot stall or exhaust a reader.
inline constexpr std::size_t kStoredDocumentReadLimit = std::size_t{1} << 30;

// How old a temporary file of the layer must be before remove_stale_temporaries removes it: far
// longer than any write takes, so that only the leftovers of a process that died remain.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};
// How many folders deep below its folder remove_stale_temporaries looks.
inline constexpr int kStaleTemporaryDepth = 8;

// Removes the layer's own temporary files and directories (".tmp" followed by exactly six letters
// or digits, nothing else) older than kStaleTemporaryAge by their modification time, in `folder`
// and its subfolders down to kStaleTemporaryDepth. Symbolic links are neither followed nor
// removed, the folders in `foreign` (trees that other code keeps below `folder`) are not entered,
// and a fresh temporary directory is not entered either. Entries that cannot be read or removed
// are skipped. Returns how many temporaries were removed.
std::size_t remove_stale_temporaries(const Path& folder, std::span<const Path> foreign = {},
                                     const time::Clock& clock = time::system_clock());

}  // namespace kestro::files
