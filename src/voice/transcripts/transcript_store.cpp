/*
 * Writes transcripts to disk line by line and keeps their total size within the library's limit.
 * TranscriptJournal::create makes the folders and the file on a blocking worker, then sends the
 * header through write_record, the path append also takes for each turn. write_record takes the
 * library's write permit, checks the limits against a cached or freshly walked total, and has
 * write_line_at write and flush at the committed end. Only after success do bytes_written_ and,
 * for a turn, last_seq_ and the committed signal move on.
 */
#include "src/voice/transcripts/transcript_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "base/async/task.h"
#include "base/core/os_error.h"
#include "base/text/unicode.h"
#include "src/names/names.h"
#include "src/voice/transcripts/transcript_errors.h"
#include "src/voice/transcripts/transcript_reads.h"

namespace kestro::voice {

namespace errors = transcript_errors;

namespace transcript_store {

std::string storage_error(int code) {
  return std::string(errors::kStoragePrefix) + os_error_text(code);
}

// Folder and file names come only from UUIDs and a fixed word, so no free text such as the project
// id reaches the path.
Path path(const Path& root, const std::optional<codec::Uuid>& owner, const codec::Uuid& session_id) {
  const std::string folder = owner ? owner->to_string() : std::string(kLocalOwnerFolder);
  return root / names::kTranscriptsFolder / folder / (session_id.to_string() + ".jsonl");
}

}  // namespace transcript_store

using transcript_store::storage_error;

// The permit is a local of this coroutine and so stays held until the job has finished. The job
// must not append to a journal itself, since write_record waits for the same permit.
asio::awaitable<Result<Status>> TranscriptLibrary::while_no_writes(
    std::function<asio::awaitable<Result<Status>>()> job) {
  auto permit = co_await write_permit_.lock();
  auto running = job();
  co_return co_await std::move(running);
}

// None means the size is unknown, not that the library is empty: an empty library is cached as 0.
std::optional<std::uint64_t> TranscriptLibrary::cached_size(const Path& root) {
  ThreadLock lock(sizes_mutex_);
  auto found = sizes_.find(root);
  if (found == sizes_.end()) return std::nullopt;
  return found->second;
}

void TranscriptLibrary::set_cached_size(const Path& root, std::uint64_t bytes) {
  ThreadLock lock(sizes_mutex_);
  sizes_[root] = bytes;
}

void TranscriptLibrary::forget_size(const Path& root) {
  ThreadLock lock(sizes_mutex_);
  sizes_.erase(root);
}

namespace transcript_store {

// Walks the tree with an explicit stack of folders instead of recursion. Any error except a
// missing folder ends the walk before the total is cached, so a partial sum never reaches the
// cache.
Result<std::uint64_t> library_bytes_blocking(TranscriptLibrary& library, const Path& root) {
  std::vector<Path> folders{root / names::kTranscriptsFolder};
  std::uint64_t total = 0;
  while (!folders.empty()) {
    const Path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // Covers a root that has no transcripts yet as well as a folder removed after it was put on
    // the stack.
    if (error == std::errc::no_such_file_or_directory) continue;
    if (error) return Err(storage_error(error.value()));
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      if (error) return Err(storage_error(error.value()));
      struct stat info {};
      // lstat describes a link itself, not its target, so a linked folder is neither counted nor
      // entered and a link cycle cannot trap the walk.
      if (::lstat(entries->path().c_str(), &info) != 0) return Err(storage_error(errno));
      if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (total > std::numeric_limits<std::uint64_t>::max() - size) {
          return Err(std::string(errors::kSizeOverflow));
        }
        total += size;
      } else if (S_ISDIR(info.st_mode)) {
        folders.push_back(entries->path());
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it had
    // finished; the error has to be checked once more here.
    if (error) return Err(storage_error(error.value()));
  }
  library.set_cached_size(root, total);
  return total;
}

asio::awaitable<Result<std::uint64_t>> library_bytes(std::shared_ptr<TranscriptLibrary> library,
                                                     Path root) {
  auto walk = [library, root] { return library_bytes_blocking(*library, root); };
  auto total = co_await async::run_blocking(std::move(walk));
  co_return total;
}

}  // namespace transcript_store

namespace {

// Opens the folder `name` in `parent` (creating it when missing) without following a symbolic
// link, and makes its permission bits exactly 0700 through the open handle: a link put there is
// never written through, and the mode lands on the folder that was checked.
Result<unique_fd> open_private_folder(int parent, const char* name) {
  // An existing entry is accepted at this point because the openat below refuses anything but a
  // real folder.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Err(storage_error(errno));
  unique_fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err(storage_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(storage_error(errno));
  // mkdirat's mode is reduced by the process umask, so even a folder made just now may need the
  // correction.
  if ((info.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Err(storage_error(errno));
  }
  return fd;
}

// The header or turn as one compact line with its line feed.
template <class Record>
Result<std::string> encode_line(const Record& record) {
  std::string line;
  line.reserve(128);
  try {
    line = json::to_compact(record);
  } catch (...) {
    return Err(std::string(errors::kEncodeFailed));
  }
  line.push_back('\n');
  return line;
}

// Writes `line` at `offset` and forces the file to stable storage; on any failure cuts the file
// back to `offset`. Answers the failure and whether the cut succeeded.
struct LineFailure {
  std::string error;
  bool cut_back = false;
};

// pwrite may take only part of the line. With a 300-byte line at offset 1000, a first call that
// writes 120 bytes is followed by one for the remaining 180 at offset 1120.
Result<void, LineFailure> write_line_at(int fd, std::uint64_t offset, std::string_view line) {
  int failed = 0;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno and would repeat forever, so it counts as EIO.
    if (n <= 0) {
      failed = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failed == 0) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
  }
  if (failed == 0) return {};
  // The write's or flush's error number is already in `failed`, because ftruncate may overwrite
  // errno.
  const bool cut = ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
  return Err(LineFailure{storage_error(failed), cut});
}

}  // namespace

// The descriptor is shared so that a blocking write holding a copy keeps it open even if the
// journal is destroyed meanwhile. The signal starts at 0, as the header is not a turn.
TranscriptJournal::TranscriptJournal(std::shared_ptr<TranscriptLibrary> library, Path root, Path path,
                                     unique_fd file)
    : library_(std::move(library)),
      root_(std::move(root)),
      path_(std::move(path)),
      file_(std::make_shared<unique_fd>(std::move(file))),
      committed_(async::watch<std::uint64_t>(0).first) {}

namespace {

struct Created {
  Path path;
  unique_fd file;
};

Result<Created> create_file_blocking(const Path& root, const codec::Uuid& session_id,
                                     const codec::Uuid& owner) {
  Path file = transcript_store::path(root, owner, session_id);
  if (file.parent_path().empty()) return Err(std::string(errors::kInvalidDirectory));
  // The data directory itself is the application's; below it, each folder is made and opened
  // relative to the one above.
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return Err(storage_error(error.value()));
  unique_fd data(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return Err(storage_error(errno));
  const std::string transcripts(names::kTranscriptsFolder);
  unique_fd library = KESTRO_TRY(open_private_folder(data.get(), transcripts.c_str()));
  const std::string owner_folder = owner.to_string();
  unique_fd folder = KESTRO_TRY(open_private_folder(library.get(), owner_folder.c_str()));
  const std::string name = file.filename().string();
  // O_EXCL makes an existing file an error, so a session's earlier transcript is never opened for
  // writing here.
  unique_fd fd(::openat(folder.get(), name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Err(storage_error(errno));
  // The new names are made durable with the folders that hold them (the header line is flushed
  // with the file itself).
  for (const unique_fd* holder : {&folder, &library}) {
    if (::fsync(holder->get()) != 0) {
      // errno is saved before unlinkat can change it. Only the new file is removed; the folders
      // stay.
      const int failed = errno;
      ::unlinkat(folder.get(), name.c_str(), 0);
      return Err(storage_error(failed));
    }
  }
  return Created{std::move(file), std::move(fd)};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TranscriptJournal>>> TranscriptJournal::create(
    std::shared_ptr<TranscriptLibrary> library, Path root, codec::Uuid session_id, codec::Uuid owner,
    std::string project_id, const time::Clock* clock) {
  TranscriptHeader header;
  header.session_id = session_id;
  header.owner = owner;
  header.project_id = project_id;
  header.started_at = time::Timestamp::from_wall(clock->wall());
  // The limit counts bytes, not characters, and is checked before anything is created on disk.
  if (project_id.size() > kTranscriptProjectIdLimit) {
    co_return Err(std::string(errors::kInvalidProjectId));
  }
  auto creating = [root, session_id, owner] { return create_file_blocking(root, session_id, owner); };
  auto created_result = co_await async::run_blocking(std::move(creating));
  Created created = KESTRO_CO_TRY(std::move(created_result));
  auto journal = std::make_unique<TranscriptJournal>(std::move(library), std::move(root),
                                                     created.path, std::move(created.file));
  auto line = encode_line(header);
  Status written;
  if (line) {
    written = co_await journal->write_record(std::move(line).value());
  } else {
    written = Err(std::move(line).error());
  }
  if (!written) {
    // Closes the file, then deletes it, so that a later create for the same session does not fail
    // on O_EXCL. If the deletion fails, its error is returned instead of the header's.
    auto removing = [file = journal->file_, path = created.path]() -> Status {
      file->reset();
      if (::unlink(path.c_str()) != 0) return Err(storage_error(errno));
      return {};
    };
    auto removed = co_await async::run_blocking(std::move(removing));
    KESTRO_CO_TRY(std::move(removed));
    co_return Err(std::move(written).error());
  }
  co_return journal;
}

asio::awaitable<Result<SpokenTurn>> TranscriptJournal::append(Source source, std::uint64_t start_ms,
                                                             std::uint64_t end_ms, std::string text) {
  // Trimming serves only this check; the text is stored as given. A turn with equal start and end
  // is accepted.
  if (text::trim(text).empty() || end_ms < start_ms) co_return Err(std::string(errors::kInvalidTurn));
  SpokenTurn turn{codec::Uuid::v4(), last_seq_ + 1, source, start_ms, end_ms, std::move(text)};
  auto line = KESTRO_CO_TRY(encode_line(turn));
  Status written = co_await write_record(std::move(line));
  KESTRO_CO_TRY(std::move(written));
  // The number advances only after the write succeeded. If turn 5 fails, last_seq_ stays 4 and the
  // next append tries 5 again, so the file has no gap in its numbering.
  last_seq_ = turn.seq;
  committed_.send_replace(last_seq_);
  co_return turn;
}

asio::awaitable<Status> TranscriptJournal::write_record(std::string line) {
  if (broken_) co_return Err(*broken_);
  const std::uint64_t size = line.size();
  // A line that ends exactly at the limit still fits.
  if (bytes_written_ + size > kTranscriptFileLimit) co_return Err(std::string(errors::kFileFull));
  auto permit = co_await library_->write_permit().lock();

  std::optional<std::uint64_t> total;
  // A journal's first line always measures the disk; later lines trust the cached total when there
  // is one.
  if (bytes_written_ != 0) total = library_->cached_size(root_);
  if (!total) {
    auto measured = co_await transcript_store::library_bytes(library_, root_);
    total = KESTRO_CO_TRY(std::move(measured));
  }
  // Adds without wrapping: a total of 2^64 - 10 plus 20 would wrap to 10 and pass the limit check,
  // so the largest value is returned instead.
  const auto grown = [size](std::uint64_t bytes) {
    return bytes > std::numeric_limits<std::uint64_t>::max() - size
               ? std::numeric_limits<std::uint64_t>::max()
               : bytes + size;
  };
  // The cached total may be too high if files have since been removed, so the library is refused
  // only after a fresh walk agrees.
  if (grown(*total) > kTranscriptLibraryLimit) {
    auto measured = co_await transcript_store::library_bytes(library_, root_);
    total = KESTRO_CO_TRY(std::move(measured));
    if (grown(*total) > kTranscriptLibraryLimit) co_return Err(std::string(errors::kLibraryFull));
  }

  // The entry is dropped before the write, so a failed or abandoned one leaves no outdated total
  // and the next line measures again.
  library_->forget_size(root_);
  // The job owns the line and a share of the descriptor, so it needs nothing from the journal
  // while it runs.
  auto writing = [file = file_, offset = bytes_written_, line = std::move(line)] {
    return write_line_at(file->get(), offset, line);
  };
  // Until the outcome is known the journal takes no other line: if this caller goes away while
  // the line is written, a later line must not be written over where this one may have gone.
  broken_ = std::string(errors::kWriteInterrupted);
  auto written = co_await async::run_blocking_apart(std::move(writing));
  broken_.reset();
  if (!written) {
    // The runtime's own failure: whether the line reached the file is unknown.
    broken_ = written.error().message;
    co_return Err(*broken_);
  }
  if (!*written) {
    LineFailure failure = std::move(*written).error();
    // After a successful cut bytes_written_ still names the file's end, and the next line can go
    // there. Otherwise the stored error is what every later write_record returns.
    if (!failure.cut_back) broken_ = failure.error;
    co_return Err(std::move(failure.error));
  }
  library_->set_cached_size(root_, *total + size);
  bytes_written_ += size;
  co_return Status{};
}

// The reader gets the path and a subscription to the signal, not the journal's own descriptor.
Result<TranscriptOutbox> TranscriptJournal::outbox() const {
  return TranscriptOutbox::open(path_, committed_.subscribe());
}

}  // namespace kestro::voice
