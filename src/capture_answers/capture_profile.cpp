/*
 * Reads the saved JSON profile into an optional the caller owns, repairs it on the way, and turns
 * the result into the status reply. Loading parses the file, corrects the model, converts an
 * inline CV into a stored document, writes the file back if a repair calls for it, and only then
 * fills the optional. A load that gives up leaves the optional empty, so the next call starts
 * again from the file. Building the status touches no disk and falls back to default values while
 * the optional is empty.
 */
#include "src/capture_answers/capture_profile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/core/whole_file.h"
#include "base/files/local_files.h"
#include "src/capture_answers/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyCvPrefix = "legacy-cv";
constexpr std::string_view kLegacyCvMimeType = "text/plain";

// A clock set before the epoch gives a negative count, which the cast would wrap to a huge number;
// it becomes 0 instead.
std::uint64_t profile_epoch_nanoseconds(time::WallTime now) {
  const auto count = now.time_since_epoch().count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// The damaged file's new name: the profile's extension "json" becomes "json.corrupt".
fs::path corrupt_profile_path(const fs::path& path) {
  fs::path moved = path;
  moved.replace_extension(".json.corrupt");
  return moved;
}

// Writes the CV text as a document of "ai-materials" and returns the document.
Result<AutopilotMaterial> migrate_legacy_cv(const fs::path& data_directory, std::string file_name,
                                            const std::string& text, const time::Clock& clock) {
  // With process 4120 and a clock count of 1700, the id is "legacy-cv-4120-1700" and the file
  // "legacy-cv-4120-1700.txt". The user's own file name stays out of the path.
  const std::string id = std::string(kLegacyCvPrefix) + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(profile_epoch_nanoseconds(clock.wall()));
  const std::string stored = id + ".txt";
  const fs::path folder = data_directory / kProfileMaterialsFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Err(error.message());
  // The text is on disk before the record is returned, so the profile never lists a document whose
  // write failed.
  KESTRO_TRY(files::write_atomic(folder / stored, text));
  return AutopilotMaterial{id, std::move(file_name), std::string(kLegacyCvMimeType), stored};
}

Status save_profile(const fs::path& path, const AutopilotProfile& profile) {
  const std::optional<fs::path> parent = files::parent_directory(path);
  if (!parent) return Err(kProfileHasNoParent);
  std::error_code error;
  fs::create_directories(*parent, error);
  if (error) return Err(error.message());
  return files::write_atomic(path, profile_text(profile));
}

}  // namespace

AutopilotProfile default_profile() { return AutopilotProfile{}; }

std::string profile_text(const AutopilotProfile& profile) { return json::to_pretty(profile); }

void ensure_profile_loaded(const fs::path& data_directory, std::optional<AutopilotProfile>& profile,
                           const time::Clock& clock) {
  if (profile) return;
  const fs::path path = data_directory / kProfileFile;
  auto text = read_whole_file(path);
  if (!text.ok()) {
    // A missing file is the normal first run and goes unlogged; a refused read is logged even with
    // this code.
    if (text.error().code == ENOENT && !text.error().refused()) return;
    telemetry::log_error(std::string(kCouldNotReadProfile) + text.error().message);
    return;
  }
  auto parsed = json::from_text<AutopilotProfile>(*text);
  if (!parsed.ok()) {
    const fs::path moved = corrupt_profile_path(path);
    telemetry::log_error(std::string(kMovingProfileTo) + moved.string() + ": " + parsed.error());
    // Once the file is moved, later calls find none and return quietly. If the move fails, the
    // next call parses and logs it again.
    if (Status aside = files::move_file(path, moved); !aside.ok()) {
      telemetry::log_error(std::string(kCouldNotMoveProfile) + aside.error());
    }
    return;
  }
  AutopilotProfile loaded = std::move(parsed).value();
  bool changed = false;
  if (loaded.model != default_model) {
    loaded.model = std::string(default_model);
    changed = true;
  }
  bool save = changed;
  if (loaded.materials.empty()) {
    std::optional<std::string> cv_file_name = std::exchange(loaded.cv_file_name, std::nullopt);
    std::optional<std::string> cv_text = std::exchange(loaded.cv_text, std::nullopt);
    if (cv_file_name && cv_text) {
      auto migrated = migrate_legacy_cv(data_directory, std::move(*cv_file_name), *cv_text, clock);
      if (migrated.ok()) {
        loaded.materials.push_back(std::move(migrated).value());
        save = true;
      } else {
        // The file keeps its legacy keys, so the migration is tried again at the next launch.
        telemetry::log_error(std::string(kCouldNotMigrateCv) + migrated.error());
        // Saving drops the legacy keys, and with them the only copy of the CV. This therefore
        // overrides a pending model change, which then holds in memory only.
        save = false;
      }
    }
  }
  if (save) {
    // A failed save does not discard the profile: the repaired one still serves this run.
    if (Status saved = save_profile(path, loaded); !saved.ok()) {
      telemetry::log_error(std::string(kCouldNotUpdateProfile) + saved.error());
    }
  }
  profile = std::move(loaded);
}

AutopilotStatus status_from_runtime(const std::optional<AutopilotProfile>& profile, bool session_ready,
                                    bool cloud_configured, const std::optional<ai::OwnKeyModel>& own_key) {
  // The conditional yields a temporary copy in both cases, and the reference keeps it alive until
  // the function returns.
  const AutopilotProfile& shown = profile ? *profile : default_profile();
  AutopilotStatus status;
  status.cloud_configured = cloud_configured;
  status.api_key_configured = own_key.has_value();
  if (own_key) {
    // The list stays unset both without an own key and when the model has no language limit.
    if (auto languages = ai::supported_output_languages(own_key->model)) {
      status.supported_output_languages.emplace(languages->begin(), languages->end());
    }
  }
  status.custom_instructions = shown.custom_instructions;
  for (const AutopilotMaterial& material : shown.materials) {
    status.materials.push_back({material.id, material.file_name, material.mime_type});
  }
  status.mode = shown.mode;
  status.answer_style = shown.answer_style;
  status.model = shown.model;
  // Lets the reader tell a loaded profile from the defaults shown in its place.
  status.profile_configured = profile.has_value();
  status.session_ready = session_ready;
  status.thinking_level = shown.thinking_level;
  return status;
}

}  // namespace kestro::capture_answers
