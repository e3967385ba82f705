// The project context store: one JSON file per project and one documents folder per project, both
// under the application data directory.
//
//   <data>/project-context/<projectId>.json     the stored form of ProjectContext, pretty JSON
//   <data>/project-materials/<projectId>/        the documents, named by their localFileName
//
// A context file is read with three levels of tolerance: a missing file gives the defaults; a JSON
// object that is not a valid context is salvaged key by key and marked repaired (its next write
// first keeps a backup copy of the file as it was); anything else is moved aside to a "corrupt"
// name and the defaults are used. Every repair is reported through log_error, never failed.
//
// All functions block on file work. They run on the context sequence, so that a read, change and
// write of a context file is one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/time/clock.h"
#include "src/context/document_intake.h"
#include "src/context/project_context.h"

namespace kestro::context::project_context {

inline constexpr std::string_view kContextFolder = "project-context";
inline constexpr std::string_view kMaterialsFolder = "project-materials";

// 1 to 64 bytes of ASCII letters, digits, "_" and "-".
Status validate_project_id(std::string_view project_id);

// The id is not validated here.
std::filesystem::path context_file_path(const std::filesystem::path& data_directory, std::string_view project_id);
std::filesystem::path materials_directory(const std::filesystem::path& data_directory, std::string_view project_id);

// The project's context; the defaults when it has no file. Only a file that is not there ("not
// found", or a path through something that is not a folder) means no context: any other failure
// to examine or read it is returned, so that a passing fault cannot make the next write replace
// the user's context with defaults.
Result<ProjectContext> read_context(const std::filesystem::path& data_directory, std::string_view project_id,
                                    const time::Clock& clock = time::system_clock());

// Starting from the defaults, takes each key of `stored` whose value reads on its own, and the
// documents that read on their own; reports what it dropped. The result is marked repaired.
ProjectContext salvage_context(const json::Value& stored);

// Writes the context file crash-safely, after a backup of the old file when `context` was repaired.
// The id is not validated here: callers have read the context or validated the id first.
Status write_context(const std::filesystem::path& data_directory, std::string_view project_id,
                     const ProjectContext& context, const time::Clock& clock = time::system_clock());

// When `context` is repaired and its file exists: copies the file to a free "backup" name.
Status back_up_repaired(const std::filesystem::path& context_file, const ProjectContext& context,
                        const time::Clock& clock = time::system_clock());

// SipHash-1-3 with the zero key over the fields answers depend on; the job description counts only
// in the interview modes.
std::uint64_t context_hash(const ProjectContext& context);

// Stores a prepared document in `documents_directory` through the document store and appends it to
// `context` (in memory only; the caller writes the context, and removes the stored file again when
// that write fails). Checks the count, the name and the context's total before anything is written.
Result<ProjectMaterial> add_prepared_material_at(const std::filesystem::path& data_directory, ProjectContext& context,
                                                 const std::filesystem::path& documents_directory,
                                                 std::string_view file_name, const PreparedMaterial& prepared,
                                                 const time::Clock& clock = time::system_clock());

// Whether `name` may be joined to a documents folder: valid UTF-8, a single name of its own (no
// separator, no NUL), not empty, "." or "..". A stored name that is not is never read, copied or
// deleted, and counts as missing.
bool is_plain_file_name(std::string_view name);

// `documents_directory` / `local_file_name`, or nothing for a name that is not plain.
std::optional<std::filesystem::path> material_path(const std::filesystem::path& documents_directory,
                                                   std::string_view local_file_name);

// Documents whose stored copy is gone (or whose stored name is not plain), in order.
std::vector<MissingMaterial> missing_materials(const ProjectContext& context,
                                               const std::filesystem::path& documents_directory);

// True only when nothing exists at the path (a dangling link exists); what cannot be examined
// counts as present.
bool material_file_missing(const std::filesystem::path& path);

// Looks up an environment variable: nullptr when unset.
using Environment = std::function<const char*(const char*)>;

// The user's preferred language as a tag ("de-DE"), from LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES or LANG, the first that is set and not empty; nothing for none or for "C" / "POSIX".
std::optional<std::string> preferred_system_language(const Environment& environment);

// "auto" gives the system's preferred language, or "en" when it has none; any other text comes
// back unchanged.
std::string resolved_output_language(std::string_view language, const Environment& environment = ::getenv);

}  // namespace kestro::context::project_context
