// The context file picker: the native open panel for several documents, and a read of each
// chosen file's bytes by an opaque id, so that no file-system path ever reaches the webview.
//
// PickedFiles maps the ids of the latest completed pick to their paths (a cancelled pick completes
// with none). Reading a file removes its id: each id reads once. Nothing is kept on disk.
//
// The panel is waited for off the context sequence, which goes on with other commands meanwhile;
// the look at the chosen files together with the change of ids is one job of it, queued when the
// panel answers, and so is each read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/record.h"
#include "src/commands/arguments.h"
#include "src/context/errors.h"
#include "src/context/project_context_commands.h"

namespace kestro::context {

inline constexpr std::string_view kDocumentsFilter = "Documents";

struct PickedFile {
  // A random version 4 UUID, lower-case and hyphenated, made for this pick.
  std::string id;
  // The last component of the path; bytes that are not UTF-8 become U+FFFD.
  std::string name;
  // From the file system at the moment of the pick, links followed.
  std::uint64_t size = 0;

  static constexpr auto describe() {
    using P = PickedFile;
    return json::record("PickedFile", json::field(&P::id, "id"), json::field(&P::name, "name"),
                        json::field(&P::size, "size"));
  }
};

// Sent to the workspace when another program dropped files onto it: the files it could take, as a
// pick makes them, how many of the drop's addresses it refused, and where the drop landed (CSS
// pixels of the page).
inline constexpr std::string_view kFilesDroppedEvent = "context-files-dropped";

struct FilesDropped {
  std::vector<PickedFile> files;
  std::uint64_t refused = 0;
  double x = 0;
  double y = 0;

  static constexpr auto describe() {
    using D = FilesDropped;
    return json::record("FilesDropped", json::field(&D::files, "files"), json::field(&D::refused, "refused"),
                        json::field(&D::x, "x"), json::field(&D::y, "y"));
  }
};

// A file's bytes, replied as a raw binary body rather than JSON.
struct FileBytes {
  std::string bytes;
};

// The record of one chosen path, with a fresh id.
Result<std::pair<PickedFile, std::filesystem::path>> describe(const std::filesystem::path& path);

// Opens the file without waiting (a named pipe would wait for a writer), makes sure it is a regular
// file and only then reads it whole. A file larger than intake accepts (5 MB) is
// refused with intake's kFileTooLarge: before any read when its size says so, and after reading
// one byte past the limit when it grew since.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Files another program dropped onto the workspace (regular files this process could read) become
// the latest pick, as one job of the context sequence, which then hands `announce` what the page is
// told: `drop` with the files' records. A file that can no longer be looked at counts as refused;
// a drop with no file leaves the pick as it was. False when the sequence takes no more jobs.
bool take_dropped_files(const ContextResources& context, std::vector<std::filesystem::path> paths, FilesDropped drop,
                        std::function<void(const FilesDropped&)> announce);

asio::awaitable<Result<std::vector<PickedFile>>> context_files_pick(ContextResources context,
                                                                   std::vector<std::string> extensions,
                                                                   app::CallingWindow window);
asio::awaitable<Result<FileBytes>> context_file_read(ContextResources context, std::string id);

}  // namespace kestro::context

template <>
struct kestro::json::Codec<kestro::context::FileBytes> {
  static Result<kestro::context::FileBytes> read(const json::Value& value) {
    if (!value.is_binary()) return Err(json::invalid_type(value, "bytes"));
    const auto& bytes = value.get_binary();
    return kestro::context::FileBytes{std::string(bytes.begin(), bytes.end())};
  }
  static json::Value write(const kestro::context::FileBytes& file) {
    return json::Value::binary(std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end()));
  }
};
