// The crash-safe file layer (base/files/local_files.h) under the storage area's names, for the
// sessions and notes stores and for the areas that reach the layer through storage. New code
// includes base/files/local_files.h and names files:: directly.
#pragma once

#include "base/files/local_files.h"

namespace kestro::storage {

using files::Path;
using files::WritableFile;
using files::Writer;
using files::OwnedFile;

using files::kNoParentDirectory;
using files::kNoFileName;
using files::kSymbolicLink;
using files::kPrivateFileMode;
using files::kPrivateDirectoryMode;
using files::kStoredDocumentReadLimit;
using files::kStaleTemporaryAge;
using files::kStaleTemporaryDepth;

using files::write_atomic;
using files::write_atomic_with;
using files::write_atomic_via;
using files::create_new_atomic;
using files::write_new_atomic;
using files::parent_directory;
using files::unused_sibling;
using files::quarantine;
using files::backup_copy;
using files::move_file;
using files::move_directory;
using files::copy_tree;
using files::replace_by_copy;
using files::sync_directory;
using files::create_unique_file;
using files::make_private_directory;
using files::remove_stale_temporaries;

}  // namespace kestro::storage
