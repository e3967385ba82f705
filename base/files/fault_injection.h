// Failures that the file layer's system calls report on the calling thread while a FaultScope is
// alive. They let tests reach paths that one local file system never takes: a rename across
// volumes (EXDEV), a file system without the exclusive rename (EINVAL, ENOSYS), a device that
// fails to flush (EIO), a moved source that cannot be removed, a name taken by someone else just
// before a rename.
#pragma once

#include <filesystem>
#include <functional>

namespace kestro::files::testing {

// Each errno member is the errno the call fails with, or 0 for the real call.
//
// `rename`, `exclusive_rename`, `before_rename` and `after_rename` apply to the renames and hard
// links that put the caller's file or directory, or a written temporary file, under its target
// name: the renames that may cross volumes. The rename that puts a copy the layer made beside its
// destination into place never crosses one and is not affected.
struct Faults {
  int rename = 0;            // every such rename and hard link
  int exclusive_rename = 0;  // only renameat2(RENAME_NOREPLACE), checked before `rename`
  int file_sync = 0;         // fsync of a file
  int directory_sync = 0;    // fsync of a directory (sync_directory, sync_tree)
  int remove = 0;            // removing a moved source file or directory
  // Runs just before each such rename or link, with its source and target.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
      before_rename = nullptr;
  // Runs just before each flush of a file or a directory (`directory` true), faulty or not.
  std::function<void(bool directory)> before_sync = nullptr;
  // Runs just after each such rename or link that succeeded (before the directory is flushed),
  // with its source and target.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
      after_rename = nullptr;
};

// Installs `faults` for the current thread; the previous set comes back on destruction.
class FaultScope {
 public:
  explicit FaultScope(Faults faults);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

 private:
  Faults faults_;
  const Faults* previous_;
};

// The faults in force on this thread, or nullptr.
const Faults* active_faults();

}  // namespace kestro::files::testing
