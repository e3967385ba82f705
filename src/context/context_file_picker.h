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
