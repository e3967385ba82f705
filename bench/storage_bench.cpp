// What the crash-safe write path costs: documents of 1 KiB, 1 MiB and 32 MiB written through
// `save` (size-limited JSON writer, temporary file, fsync, rename, directory fsync) next to a
// plain write + fsync of the same bytes over one file. The middle column, `write_atomic` of the
// already serialised bytes, separates the file layer's share from the JSON writer's.
//
//   storage_bench [directory]
//
// The directory (default: a new folder under the current directory, removed afterwards) should
// be on the disk that holds the application data.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "src/storage/notes_storage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool plain_write(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      ok = false;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

double megabytes_per_second(std::uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path directory;
  bool remove_after = false;
  if (argc > 1) {
    directory = argv[1];
  } else {
    std::string pattern = (fs::current_path() / "storage-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = pattern;
    remove_after = true;
  }

  struct Size {
    const char* name;
    std::size_t bytes;
    int rounds;
  };
  const Size sizes[] = {
      {"1 KiB", 1024, 300},
      {"1 MiB", 1024 * 1024, 30},
      {"32 MiB", 32 * 1024 * 1024, 4},
  };

  std::printf("%-8s %7s %10s %18s %18s %13s\n", "document", "rounds", "save MB/s",
              "write_atomic MB/s", "write+fsync MB/s", "plain / save");
  int status = 0;
  for (const Size& size : sizes) {
    // A JSON text whose pretty form is exactly `size.bytes` long.
    const kestro::json::Value document(std::string(size.bytes - 2, 'n'));
    const std::string bytes = kestro::json::write_pretty(document);
    const std::uint64_t total = static_cast<std::uint64_t>(bytes.size()) * size.rounds;

    const auto save_start = Clock::now();
    for (int round = 0; round < size.rounds; ++round) {
      auto saved = kestro::storage::save(directory / "document.json", document);
      if (!saved.ok()) {
        std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
        return 1;
      }
    }
    const auto save_elapsed = Clock::now() - save_start;

    const auto atomic_start = Clock::now();
    for (int round = 0; round < size.rounds; ++round) {
      auto written = kestro::storage::write_atomic(directory / "atomic.json", bytes);
      if (!written.ok()) {
        std::fprintf(stderr, "write_atomic failed: %s\n", written.error().c_str());
        return 1;
      }
    }
    const auto atomic_elapsed = Clock::now() - atomic_start;

    const auto plain_start = Clock::now();
    for (int round = 0; round < size.rounds; ++round) {
      if (!plain_write(directory / "plain.json", bytes)) {
        std::perror("plain write");
        status = 1;
        break;
      }
    }
    const auto plain_elapsed = Clock::now() - plain_start;

    const double save_rate = megabytes_per_second(total, save_elapsed);
    const double atomic_rate = megabytes_per_second(total, atomic_elapsed);
    const double plain_rate = megabytes_per_second(total, plain_elapsed);
    std::printf("%-8s %7d %10.2f %18.2f %18.2f %12.2fx\n", size.name, size.rounds, save_rate,
                atomic_rate, plain_rate, plain_rate / save_rate);
  }

  if (remove_after) fs::remove_all(directory);
  return status;
}
