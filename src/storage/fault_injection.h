// Failures that the file layer's system calls report on the calling thread while a FaultScope is
// alive. They let tests reach paths that one local file system never takes: a rename across
// volumes (EXDEV), a file system without the exclusive rename (EINVAL), a device that fails to
// flush (EIO), a moved source that cannot be removed.
#pragma once

namespace kestro::storage::testing {

// Each member is the errno the call fails with, or 0 for the real call.
struct Faults {
  int rename = 0;            // every rename and hard link that places a file or directory
  int exclusive_rename = 0;  // only renameat2(RENAME_NOREPLACE), checked before `rename`
  int file_sync = 0;         // fsync of a file
  int directory_sync = 0;    // fsync of a directory (sync_directory)
  int remove = 0;            // removing a moved source file or directory
};

// Installs `faults` for the current thread; the previous set comes back on destruction.
class FaultScope {
 public:
  explicit FaultScope(const Faults& faults);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

 private:
  Faults faults_;
  const Faults* previous_;
};

// The faults in force on this thread, or nullptr.
const Faults* active_faults();

}  // namespace kestro::storage::testing
