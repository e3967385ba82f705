// Builds small tar archives in memory for the tests of update archives (gzip-compressed by
// default), with the entry kinds an archive may carry, well-formed or not.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestro::tar_fixture {

// One entry to be written by make_tar. The contents in data are read for files and links only;
// directories, FIFOs and devices ignore them. FIFOs and character devices have no helper below, so
// a test fills in the struct itself.
struct TarEntry {
  enum class Kind { kFile, kDirectory, kSymlink, kHardlink, kFifo, kCharDevice };
  Kind kind = Kind::kFile;
  std::string path;
  std::string data;  // a file's contents, or the target of a link
  int mode = 0644;
};

inline TarEntry tar_file(std::string path, std::string contents, int mode = 0644) {
  return {TarEntry::Kind::kFile, std::move(path), std::move(contents), mode};
}
inline TarEntry tar_directory(std::string path) {
  return {TarEntry::Kind::kDirectory, std::move(path), {}, 0755};
}
inline TarEntry tar_symlink(std::string path, std::string target) {
  return {TarEntry::Kind::kSymlink, std::move(path), std::move(target), 0777};
}
inline TarEntry tar_hardlink(std::string path, std::string target) {
  return {TarEntry::Kind::kHardlink, std::move(path), std::move(target), 0644};
}

// The archive's bytes; an empty vector when libarchive refused to write it.
inline std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries, bool gzip = true) {
  // Declared before the writer so that it outlives it: freeing an archive that is still open
  // closes it first, which can push more bytes through append into this vector.
  std::vector<std::uint8_t> out;
  struct Free {
    void operator()(archive* writer) const { archive_write_free(writer); }
  };
  std::unique_ptr<archive, Free> writer(archive_write_new());
  if (gzip) archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  // A last block size of 1 turns off padding of the final output block, so the vector ends where
  // the archive's own data ends.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // libarchive takes a plain function pointer, so the lambda captures nothing and gets the vector
  // through the client data pointer. Returning the full size reports that every byte was taken.
  auto append = [](archive*, void* sink, const void* data, std::size_t size) -> la_ssize_t {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<std::vector<std::uint8_t>*>(sink)->insert(
        static_cast<std::vector<std::uint8_t>*>(sink)->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) return {};

  for (const TarEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    // A fixed time keeps the entry headers independent of the clock.
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    switch (e.kind) {
      case TarEntry::Kind::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, so it must be set before the header is written and match
        // the data that follows.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::kDirectory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Kind::kHardlink:
        // A hard link is a regular file entry with a link target. It gets no size and no body:
        // data holds the target here, and the write below is limited to kFile.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Kind::kFifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case TarEntry::Kind::kCharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdevmajor(entry.get(), 1);
        archive_entry_set_rdevminor(entry.get(), 3);
        break;
    }
    // Anything but ARCHIVE_OK ends the build, warnings included, so a caller gets either a
    // complete archive or an empty vector, never a partial one.
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) return {};
    if (e.kind == TarEntry::Kind::kFile && !e.data.empty() &&
        archive_write_data(writer.get(), e.data.data(), e.data.size()) !=
            static_cast<la_ssize_t>(e.data.size())) {
      return {};
    }
  }
  // Closing writes the end of the archive and flushes the compressor into out. It has to happen
  // before the return, because the writer's destructor would run too late for the returned bytes
  // and could not report a failure.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return {};
  return out;
}

}  // namespace kestro::tar_fixture
