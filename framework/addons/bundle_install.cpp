#include "framework/addons/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>  // mkdtemp
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/core/os_error.h"
#include "base/files/local_files.h"
#include "framework/addons/bundle_archive.h"

namespace kestro::framework::updater {
namespace {

namespace fs = std::filesystem;

// Texts of this file; those ending in ": " are followed by a path or the system's text.
constexpr std::string_view kNotInBundle = "the executable is not inside an application bundle: ";
constexpr std::string_view kExecutableUnknown = "the executable's path could not be read: ";
constexpr std::string_view kBundleNotDirectory = "the bundle is not a directory: ";
constexpr std::string_view kStagingFailed = "could not create a directory beside the bundle: ";
constexpr std::string_view kArchiveUnreadable = "the update archive could not be read: ";
constexpr std::string_view kNotGzip = "the update archive is not a gzip stream";
constexpr std::string_view kAbsolutePath = "the update archive holds an absolute path: ";
constexpr std::string_view kDotDotPath = "the update archive holds a path with \"..\": ";
constexpr std::string_view kLinkLeaves = "the update archive holds a link that leaves the bundle: ";
constexpr std::string_view kSpecialFile = "the update archive holds a device or special file: ";
// Followed by the reader's text, "two entries for one path: <path>".
constexpr std::string_view kArchiveHolds = "the update archive holds ";
constexpr std::string_view kExtractFailed = "the update archive could not be unpacked: ";
constexpr std::string_view kNotOneBundle =
    "the update archive does not hold exactly one top-level directory";
constexpr std::string_view kNoInfoPlist = "the update archive's bundle has no Contents/Info.plist";
constexpr std::string_view kFlushFailed = "the unpacked update could not be flushed to disk: ";
constexpr std::string_view kSwapFailed = "the bundle could not be replaced: ";

std::string text(std::string_view fixed, std::string_view detail = {}) {
  return std::string(fixed) + std::string(detail);
}

struct WriteFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};

std::string archive_text(archive* a) {
  const char* message = archive_error_string(a);
  return message != nullptr ? message : "unknown error";
}

// The reader's failure in the words of the installer.
std::string unreadable(const ArchiveError& error) {
  if (error.code == ArchiveFailure::kNotGzip) return std::string(kNotGzip);
  if (error.code == ArchiveFailure::kDuplicateEntry) return text(kArchiveHolds, error.message);
  return text(kArchiveUnreadable, error.message);
}

bool has_dot_dot(const std::vector<std::string_view>& parts) {
  for (std::string_view part : parts) {
    if (part == "..") return true;
  }
  return false;
}

// A symbolic link at `link` (components below the staging directory) may point only inside its
// top-level directory: a relative target whose ".." components all come first and climb no
// higher than the top-level directory. Later components cannot climb back out through another
// link, since they hold no "..".
bool link_stays_inside(const std::vector<std::string_view>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = link.size() - 1;  // directories above the link, the top-level one included
  bool names_started = false;
  for (std::string_view part : path_components(target)) {
    if (part == "..") {
      if (names_started || depth <= 1) return false;
      --depth;
    } else {
      names_started = true;
    }
  }
  return true;
}

// Checks an entry's names and rewrites them below `staging`. False: the entry names the archive's
// root itself ("./") and is skipped.
Result<bool> place_entry(archive_entry* entry, const std::string& staging) {
  const char* raw_path = archive_entry_pathname(entry);
  const std::string path = raw_path != nullptr ? raw_path : "";
  if (!path.empty() && path.front() == '/') return Err(text(kAbsolutePath, path));
  const std::vector<std::string_view> parts = path_components(path);
  if (has_dot_dot(parts)) return Err(text(kDotDotPath, path));
  if (parts.empty()) return false;

  if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
    const std::string target = hardlink;
    const std::vector<std::string_view> target_parts = path_components(target);
    if (target.empty() || target.front() == '/' || target_parts.empty() || has_dot_dot(target_parts) ||
        target_parts.front() != parts.front()) {
      return Err(text(kLinkLeaves, path));
    }
    archive_entry_set_hardlink(entry, (staging + "/" + target).c_str());
  } else {
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return Err(text(kSpecialFile, path));
    }
    if (type == AE_IFLNK) {
      const char* symlink = archive_entry_symlink(entry);
      if (symlink == nullptr || !link_stays_inside(parts, symlink)) {
        return Err(text(kLinkLeaves, path));
      }
    }
  }
  archive_entry_set_pathname(entry, (staging + "/" + path).c_str());
  // No set-user-ID, set-group-ID or sticky bits; the owner stays the installing user.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return true;
}

// Unpacks the archive into the directory `staging` (an absolute path without symbolic links).
Status extract(std::span<const std::uint8_t> bytes, const std::string& staging) {
  auto opened = ArchiveReader::open(bytes);
  if (!opened.ok()) return Err(unreadable(opened.error()));
  ArchiveReader reader = std::move(opened).value();
  std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
  if (!writer) return Err(text(kArchiveUnreadable, kReaderOutOfMemory));
  // The names are checked and rewritten to absolute paths below `staging` by place_entry, which
  // refuses absolute names in the archive itself; libarchive refuses ".." and any path that
  // passes through a symbolic link. Permissions follow the archive (less the umask); owners,
  // times, ACLs and attributes are not restored.
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  while (true) {
    auto next = reader.next_entry();
    if (!next.ok()) return Err(unreadable(next.error()));
    archive_entry* entry = *next;
    if (entry == nullptr) break;
    if (!KESTRO_TRY(place_entry(entry, staging))) continue;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return Err(text(kExtractFailed, archive_text(writer.get())));
    }
    if (archive_entry_size(entry) > 0) {
      while (true) {
        auto block = reader.next_block();
        if (!block.ok()) return Err(unreadable(block.error()));
        if (!block->has_value()) break;
        const ArchiveReader::Block& piece = **block;
        if (archive_write_data_block(writer.get(), piece.data, piece.size, piece.offset) < ARCHIVE_WARN) {
          return Err(text(kExtractFailed, archive_text(writer.get())));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return Err(text(kExtractFailed, archive_text(writer.get())));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return Err(text(kExtractFailed, archive_text(writer.get())));
  }
  return {};
}

bool is_real_directory(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

bool is_real_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The one top-level directory of the unpacked archive, holding a regular Contents/Info.plist.
Result<fs::path> unpacked_bundle(const fs::path& staging) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return Err(text(kExtractFailed, os_error_text(error.value())));
  if (entries.size() != 1 || !is_real_directory(entries.front())) return Err(kNotOneBundle);
  const fs::path contents = entries.front() / kBundleContents;
  if (!is_real_directory(contents) || !is_real_file(contents / kBundleInfoPlist)) {
    return Err(kNoInfoPlist);
  }
  return entries.front();
}

// Removes a directory tree left beside the bundle; a failure leaves it behind.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

namespace detail {

Status swap_into_place(const fs::path& fresh, const fs::path& bundle, const fs::path& aside,
                       bool try_exchange) {
  if (try_exchange) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
      return {};
    }
    const int error = errno;
    // Only a file system or kernel without the exchange falls back to two renames.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
      return Err(text(kSwapFailed, os_error_text(error)));
    }
  }
  if (::rename(bundle.c_str(), aside.c_str()) != 0) return Err(text(kSwapFailed, last_os_error()));
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    const std::string failure = last_os_error();
    if (::rename(aside.c_str(), bundle.c_str()) != 0) {
      return Err(text(kSwapFailed, failure + "; the old bundle is at " + aside.string()));
    }
    return Err(text(kSwapFailed, failure));
  }
  return {};
}

}  // namespace detail

Result<fs::path> current_bundle() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return Err(text(kExecutableUnknown, os_error_text(error.value())));
  const fs::path bin = executable.parent_path();
  const fs::path contents = bin.parent_path();
  const fs::path bundle = contents.parent_path();
  if (bin.filename() != "bin" || contents.filename() != kBundleContents || bundle.empty() ||
      bundle == bundle.root_path() || !is_real_file(contents / kBundleInfoPlist)) {
    return Err(text(kNotInBundle, executable.string()));
  }
  return bundle;
}

fs::path bundle_executable(const fs::path& bundle) {
  return bundle / "Contents" / "bin" / "kestro";
}

Status install_bundle(std::span<const std::uint8_t> archive, const fs::path& bundle_path) {
  // The bundle's own name in its real parent directory, so that the unpacked copy lands on the
  // same file system and its path holds no symbolic link.
  fs::path bundle = bundle_path;
  if (!bundle.has_filename()) bundle = bundle.parent_path();
  if (!is_real_directory(bundle)) return Err(text(kBundleNotDirectory, bundle_path.string()));
  std::error_code error;
  const fs::path parent = fs::canonical(fs::absolute(bundle, error).parent_path(), error);
  if (error) return Err(text(kBundleNotDirectory, bundle_path.string()));
  bundle = parent / bundle.filename();

  std::string pattern = (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return Err(text(kStagingFailed, last_os_error()));
  const fs::path staging = pattern;

  Status unpacked = extract(archive, staging.string());
  if (!unpacked) {
    remove_tree(staging);
    return unpacked;
  }
  Result<fs::path> fresh = unpacked_bundle(staging);
  if (!fresh) {
    remove_tree(staging);
    return Err(std::move(fresh).error());
  }
  // The new bundle is on disk before it takes the old one's place: a crash or power cut after the
  // swap leaves a whole bundle, never files the kernel had not written yet.
  if (Status flushed = files::sync_tree(*fresh); !flushed) {
    remove_tree(staging);
    return Err(text(kFlushFailed, flushed.error()));
  }
  // After the swap the old tree sits where the fresh one was; either way it is in `staging`.
  const fs::path aside = staging / ("." + bundle.filename().string() + ".old");
  Status swapped = detail::swap_into_place(*fresh, bundle, aside, true);
  if (swapped) files::sync_directory(parent);
  // Only when an interrupted swap could not put the old bundle back is it still in `staging`;
  // then nothing is removed.
  if (swapped || !fs::exists(fs::symlink_status(aside, error))) remove_tree(staging);
  return swapped;
}

}  // namespace kestro::framework::updater
