/*
 * Loads, repairs, hashes and saves the context of one project, and files new documents beside it.
 * A read tries the strict typed form first, then a lenient parse, and ends in a context, salvaged
 * or default, or an error. The link between reading and writing is the repaired flag: salvaging
 * sets it, and the write then copies the old file before replacing it. A context must therefore
 * travel from read to write with that flag intact. Adding a document stores the file first and
 * changes only the context in memory.
 */
#include "src/context/project_context_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/codec/siphash.h"
#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/json/detail.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/materials_storage.h"
#include "base/files/local_files.h"
#include "src/telemetry/reporting.h"

namespace kestro::context::project_context {

namespace {

namespace fs = std::filesystem;

// Nothing is at the path: it does not exist, or a folder on the way is not a folder.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

// The file's text as a JSON value, or nothing when it is not JSON. A key given twice keeps its
// last value at the place of its first occurrence.
std::optional<json::Value> parse_leniently(std::string_view text) {
  json::detail::DuplicateKeys duplicates;
  auto parsed = json::detail::parse_text(text, json::ParseOptions{}, &duplicates);
  if (!parsed.ok()) return std::nullopt;
  // Repeated keys are collected rather than refused by the first parse, so text without them needs
  // no second pass.
  if (duplicates.empty()) return std::move(parsed).value();
  // The strict reader has checked the text (UTF-8, nesting depth); the library's own parser
  // assigns a repeated key's later values over its first place.
  try {
    return json::Value::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Status validate_project_id(std::string_view project_id) {
  // A length outside 1 to 64 is refused before any character is looked at. Since "." and "/" never
  // pass, an id such as "../x" cannot lead out of the folders it is later joined to.
  bool valid = !project_id.empty() && project_id.size() <= 64;
  for (char c : project_id) {
    if (!valid) break;
    valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (!valid) return Err(kInvalidProjectId);
  return {};
}

fs::path context_file_path(const fs::path& data_directory, std::string_view project_id) {
  return data_directory / kContextFolder / (std::string(project_id) + ".json");
}

fs::path materials_directory(const fs::path& data_directory, std::string_view project_id) {
  return data_directory / kMaterialsFolder / std::string(project_id);
}

Result<ProjectContext> read_context(const fs::path& data_directory, std::string_view project_id,
                                    const time::Clock& clock) {
  // This must come before the path is built, because context_file_path joins the id unchecked.
  KESTRO_TRY(validate_project_id(project_id));
  const fs::path path = context_file_path(data_directory, project_id);
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (is_absent(error)) return ProjectContext::default_context();
    return os_err(error);
  }
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return Err(std::move(bytes).error().message);

  auto context = json::from_text<ProjectContext>(*bytes);
  if (context.ok()) return std::move(context).value();

  // The typed read fails both for broken text and for a sound object with one bad field. This
  // second parse tells them apart: an object goes on to be salvaged, while an array such as [1] or
  // truncated text is moved aside.
  const std::optional<json::Value> value = parse_leniently(*bytes);
  if (!value || !value->is_object()) {
    // If the move fails, its error is returned instead of the defaults. Otherwise the next write
    // could replace the unreadable file while it still stands at this path.
    const fs::path moved = KESTRO_TRY(files::quarantine(path, clock));
    telemetry::log_error(std::string(kQuarantined) + moved.string());
    return ProjectContext::default_context();
  }
  return salvage_context(*value);
}

ProjectContext salvage_context(const json::Value& stored) {
  // Throughout the loop, merged changes only to a value that has just read as a whole
  // ProjectContext. Each key is tried on a copy, so a bad one leaves its default in place and does
  // not spoil the keys accepted before it.
  json::Value merged = json::to_value(ProjectContext::default_context());
  std::vector<std::string> notes;
  for (const auto& [key, stored_value] : stored.items()) {
    json::Value value = stored_value;
    if (key == "materials") {
      json::Value kept = json::Value::array();
      std::size_t total = 0;
      if (stored_value.is_array()) {
        total = stored_value.size();
        for (const json::Value& element : stored_value) {
          if (json::from_value<ProjectMaterial>(element).ok()) kept.push_back(element);
        }
      }
      // With three stored documents of which one does not read, two are kept and the note says "1
      // of 3 materials".
      if (kept.size() < total) {
        notes.push_back(std::to_string(total - kept.size()) + " of " + std::to_string(total) + " materials");
      }
      value = std::move(kept);
    }
    json::Value candidate = merged;
    candidate[key] = std::move(value);
    if (json::from_value<ProjectContext>(candidate).ok()) {
      merged = std::move(candidate);
    } else {
      notes.push_back(key);
    }
  }
  ProjectContext context = json::from_value<ProjectContext>(merged).value_or(ProjectContext::default_context());
  std::string report(kSalvaged);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) report += ", ";
    report += notes[i];
  }
  telemetry::log_error(report);
  context.repaired = true;
  return context;
}

Status back_up_repaired(const fs::path& context_file, const ProjectContext& context, const time::Clock& clock) {
  if (!context.repaired) return {};
  struct stat info{};
  // Here errno is read only after a failed stat. A failure other than absence goes on to the copy,
  // whose own error then stops the write.
  if (::stat(context_file.c_str(), &info) != 0 && is_absent(errno)) return {};
  const fs::path backup = KESTRO_TRY(files::backup_copy(context_file, clock));
  telemetry::log_error(std::string(kBackedUp) + backup.string());
  return {};
}

Status write_context(const fs::path& data_directory, std::string_view project_id, const ProjectContext& context,
                     const time::Clock& clock) {
  const fs::path path = context_file_path(data_directory, project_id);
  const auto directory = files::parent_directory(path);
  if (!directory) return Err(kNoParentDirectory);
  std::error_code ec;
  fs::create_directories(*directory, ec);
  if (ec) return os_err(ec.value());
  // The backup has to precede the atomic write, which replaces the only copy of the original. When
  // it fails, the old file stays as it was.
  KESTRO_TRY(back_up_repaired(path, context, clock));
  return files::write_atomic(path, json::to_pretty(context));
}

std::uint64_t context_hash(const ProjectContext& context) {
  // The byte 0xFF never occurs in valid UTF-8, so it marks where a string ends. Without it, "ab"
  // followed by "c" would feed the hasher the same bytes as "a" followed by "bc".
  constexpr std::string_view kEnd = "\xFF";
  codec::SipHasher13 hasher;
  // The enum's numeric value goes into the hash, so renumbering the modes changes the hash of
  // unchanged contexts. The order of the writes below matters in the same way.
  hasher.write_u64_le(static_cast<std::uint64_t>(context.mode));
  hasher.write(context.customInstructions);
  hasher.write(kEnd);
  hasher.write(context.language);
  hasher.write(kEnd);
  hasher.write_u64_le(static_cast<std::uint64_t>(context.responseLength));
  hasher.write_u64_le(context.materials.size());
  for (const ProjectMaterial& material : context.materials) {
    for (const std::string* text : {&material.id, &material.fileName, &material.mimeType, &material.localFileName}) {
      hasher.write(*text);
      hasher.write(kEnd);
    }
    hasher.write_u64_le(material.sizeBytes);
  }
  if (is_interview_mode(context.mode)) {
    hasher.write(context.job.description);
    hasher.write(kEnd);
  }
  return hasher.finish();
}

Result<ProjectMaterial> add_prepared_material_at(const fs::path& data_directory, ProjectContext& context,
                                                 const fs::path& documents_directory, std::string_view file_name,
                                                 const PreparedMaterial& prepared, const time::Clock& clock) {
  if (context.materials.size() >= kMaxMaterials) return Err(kTooManyDocuments);
  const std::string_view name = text::trim(file_name);
  if (name.empty()) return Err(kNeedsFileName);
  // The sum starts with the new document and never wraps, because each stored size is compared
  // with the room left. With a limit of 100 and a total of 60, a stored 50 is refused since it
  // exceeds 40; the test of total comes first so that the subtraction cannot go below zero.
  std::uint64_t total = prepared.size_bytes;
  for (const ProjectMaterial& material : context.materials) {
    // Stored sizes come from a file the user can edit: a sum past 64 bits is over the limit too.
    if (total > kMaxTotalMaterialBytes || material.sizeBytes > kMaxTotalMaterialBytes - total) {
      return Err(kTotalTooLarge);
    }
    total += material.sizeBytes;
  }
  // This catches a new document that is too large by itself when the context has no others, as the
  // loop then never runs.
  if (total > kMaxTotalMaterialBytes) return Err(kTotalTooLarge);

  // Process 4242 at clock count 1700 gives the id "material-4242-1700"; a time before the epoch
  // counts as 0.
  const std::int64_t ns = clock.wall().time_since_epoch().count();
  const std::string id = "material-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
  // The name on disk takes nothing from the user's file name, which is kept only as the name to
  // show.
  const std::string local_file_name = id + "." + prepared.extension;
  std::error_code ec;
  fs::create_directories(documents_directory, ec);
  if (ec) return os_err(ec.value());
  // Writing before the append means a failed write leaves the context without an entry for a file
  // that was not stored.
  KESTRO_TRY(materials_storage::write(data_directory, documents_directory / local_file_name, prepared.bytes()));
  ProjectMaterial material{id, std::string(name), prepared.mime_type, local_file_name, prepared.size_bytes};
  context.materials.push_back(material);
  return material;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return text::is_valid_utf8(name);
}

std::optional<fs::path> material_path(const fs::path& documents_directory, std::string_view local_file_name) {
  if (!is_plain_file_name(local_file_name)) return std::nullopt;
  return documents_directory / std::string(local_file_name);
}

std::vector<MissingMaterial> missing_materials(const ProjectContext& context, const fs::path& documents_directory) {
  std::vector<MissingMaterial> missing;
  for (const ProjectMaterial& material : context.materials) {
    const auto path = material_path(documents_directory, material.localFileName);
    // The path is tested first because it is empty for a name that is not plain.
    if (!path || material_file_missing(*path)) missing.push_back({material.id, material.fileName});
  }
  return missing;
}

bool material_file_missing(const fs::path& path) {
  struct stat info{};
  // lstat looks at the link itself; stat would follow a dangling link and report it as absent.
  if (::lstat(path.c_str(), &info) == 0) return false;
  return is_absent(errno);
}

std::optional<std::string> preferred_system_language(const Environment& environment) {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* set = environment(variable);
    if (set == nullptr || *set == '\0') continue;
    std::string_view value = set;
    // LANGUAGE is a list of preferences separated by colons: the first one counts.
    while (value.starts_with(':')) value.remove_prefix(1);
    // For "de_DE:fr" this leaves "de_DE", which becomes "de-DE" below. A value of colons alone
    // leaves nothing, and the next variable is tried.
    value = value.substr(0, value.find(':'));
    if (value.empty()) continue;
    // "de_DE.UTF-8@euro" names the language de-DE.
    value = value.substr(0, value.find_first_of(".@"));
    // The search ends here rather than moving on: "C.UTF-8" is cut to "C" and gives no language,
    // even if a later variable names one.
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    std::string tag(value);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

std::string resolved_output_language(std::string_view language, const Environment& environment) {
  if (language != "auto") return std::string(language);
  return preferred_system_language(environment).value_or("en");
}

}  // namespace kestro::context::project_context
