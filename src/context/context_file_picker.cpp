/*
 * Turns paths chosen in the panel or dropped by another program into records with random ids, and
 * gives out a file's bytes once for such an id. A pick and a drop both describe their paths first
 * and then replace the id map in the shared state; a read takes its id out of that map and loads
 * the file. All work on the map here happens inside jobs of the context sequence, which is what
 * keeps a pick, a drop and a read from overlapping, so it must stay there.
 */
#include "src/context/context_file_picker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/async/oneshot.h"
#include "base/codec/uuid.h"
#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/text/utf8.h"
#include "src/context/document_intake.h"

namespace kestro::context {

namespace {

namespace fs = std::filesystem;
using project_context::kFileTooLarge;
// What document intake accepts at most.
constexpr std::uint64_t kIntakeLimit = project_context::kMaxMaterialBytes;

using Chosen = Result<std::vector<fs::path>>;

}  // namespace

// A path without a last component, such as "/" or "docs/", is refused before the file system is
// asked. For a link the size is that of its target while the name stays the link's own. Folders
// and pipes pass here too; read_regular_file is what refuses them.
Result<std::pair<PickedFile, fs::path>> describe(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return Err(path.string() + std::string(kHasNoFileName));
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return os_err();
  PickedFile file{codec::Uuid::v4().to_string(), text::to_utf8_lossy(name), static_cast<std::uint64_t>(info.st_size)};
  return std::make_pair(std::move(file), path);
}

Result<std::string> read_regular_file(const fs::path& path) {
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_err();
  // The checks use the open descriptor, not the path, so the file that is checked is the file that
  // is read even if the path is replaced in between.
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return os_err();
  if (!S_ISREG(info.st_mode)) return Err(kNotRegularFile);
  // Intake refuses anything larger, so such a file is refused here unread.
  if (static_cast<std::uint64_t>(info.st_size) > kIntakeLimit) return Err(kFileTooLarge);
  // A file that grows after the check is read one byte past the limit, enough to tell.
  constexpr std::size_t kMost = static_cast<std::size_t>(kIntakeLimit) + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (bytes.size() < kMost) {
    // A file of exactly the limit still gets a request for one more byte, reads 0 and passes; one
    // that has grown yields limit + 1 bytes, which ends the loop and is refused below.
    const std::size_t wanted = std::min(sizeof buffer, kMost - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kIntakeLimit) return Err(kFileTooLarge);
  return bytes;
}

asio::awaitable<Result<std::vector<PickedFile>>> context_files_pick(ContextResources context,
                                                                   std::vector<std::string> extensions,
                                                                   app::CallingWindow window) {
  auto [sender, receiver] = async::oneshot<Chosen>();
  // The panel's answer comes on the main thread; a callback dropped unanswered closes the channel.
  auto shared = std::make_shared<async::OneshotSender<Chosen>>(std::move(sender));
  auto done = [shared](Chosen chosen) { (void)shared->send(std::move(chosen)); };
  context.host->pick_files(window.label, std::move(extensions), std::move(done));
  // Gives up this coroutine's own hold on the sender. Otherwise the channel would stay open after
  // the panel dropped its callback unanswered, and recv would never return.
  shared.reset();
  auto answer = co_await receiver.recv();
  // A failure here means the channel closed without an answer; an error the panel did report is
  // inside the answer and is passed on by the next line.
  if (!answer.ok()) co_return Err(kPickerClosed);
  std::vector<fs::path> chosen = KESTRO_CO_TRY(std::move(answer).value());

  // The files are looked at, and the ids of the new pick replace the old ones, as one job.
  auto work = [context, paths = std::move(chosen)]() -> Result<std::vector<PickedFile>> {
    std::vector<std::pair<PickedFile, fs::path>> described;
    // One path that cannot be described ends the job before the map is cleared, so the previous
    // pick stays readable.
    for (const fs::path& path : paths) described.push_back(KESTRO_TRY(describe(path)));
    auto& map = context.state->picked_files().paths();
    map.clear();
    std::vector<PickedFile> files;
    for (auto& [file, path] : described) {
      map.emplace(file.id, path);
      files.push_back(std::move(file));
    }
    return files;
  };
  co_return co_await context.state->sequence().run(work);
}

// Unlike in a pick, a failing path costs only itself: of three paths with one gone, two become
// records and `refused` goes up by one from the caller's count. `announce` runs even when no file
// is left, so the refusals are still told.
bool take_dropped_files(const ContextResources& context, std::vector<fs::path> paths, FilesDropped drop,
                        std::function<void(const FilesDropped&)> announce) {
  auto job = [context, paths = std::move(paths), drop = std::move(drop), announce = std::move(announce)]() mutable {
    std::vector<std::pair<PickedFile, fs::path>> described;
    for (const fs::path& path : paths) {
      auto file = describe(path);
      if (file.ok()) {
        described.push_back(std::move(file).value());
      } else {
        ++drop.refused;
      }
    }
    if (!described.empty()) {
      auto& map = context.state->picked_files().paths();
      map.clear();
      for (auto& [file, path] : described) {
        map.emplace(file.id, path);
        drop.files.push_back(std::move(file));
      }
    }
    announce(drop);
  };
  return context.state->sequence().post(std::move(job));
}

// The id is removed before the file is opened, so a failed read uses it up as well and a second
// try answers kPickedFileGone.
asio::awaitable<Result<FileBytes>> context_file_read(ContextResources context, std::string id) {
  auto work = [context, id]() -> Result<FileBytes> {
    auto& map = context.state->picked_files().paths();
    const auto it = map.find(id);
    if (it == map.end()) return Err(kPickedFileGone);
    const fs::path path = std::move(it->second);
    map.erase(it);
    return FileBytes{KESTRO_TRY(read_regular_file(path))};
  };
  co_return co_await context.state->sequence().run(work);
}

}  // namespace kestro::context
