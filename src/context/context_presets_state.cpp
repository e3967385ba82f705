/*
 * Reads, repairs and writes the presets file and brings the documents folders back in line with
 * it. read_state restores a missing file from a leftover copy if it can, sorts the entries into
 * readable and unreadable ones, lets recover_material_directories settle interrupted folder swaps,
 * and then adds Default if it is missing. Unreadable entries stay in the state as raw JSON, and
 * write_state puts them back into the file. The same list protects their folders during recovery,
 * so both lists must be complete before it runs.
 */
#include "src/context/context_presets_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/json/detail.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/context_presets.h"
#include "src/context/materials_storage.h"
#include "src/context/project_context_store.h"
#include "base/files/local_files.h"
#include "src/telemetry/reporting.h"

namespace kestro::context::context_presets {

namespace {

namespace fs = std::filesystem;

using u128 = unsigned __int128;

// ENOTDIR says that a part of the path is not a folder, so nothing can lie below it. Other errors
// leave open whether the file exists.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

// A file's modification time in nanoseconds; the epoch when it cannot be read.
std::int64_t modified_ns(const fs::path& path) {
  struct stat info{};
  // The time 0 puts an entry that cannot be looked at behind those with a later time when the
  // newest is sought.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Does not follow links, so a link whose target is gone still counts as present.
bool metadata_readable(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// A link is not accepted in place of a document, even when it leads to a regular file.
bool is_plain_regular_file(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The first key given twice in `value` or anywhere inside it, when there is one.
std::optional<std::string> repeated_key(const json::Value& value, const json::detail::DuplicateKeys& duplicates) {
  // An object's own keys come before its members, so a repeat at the top of an entry is reported
  // ahead of one deeper down.
  if (value.is_object()) {
    const auto found = duplicates.in(value.get_ref<const json::Value::object_t&>());
    if (!found.empty()) return duplicates.at(found.front()).key;
  }
  if (value.is_object() || value.is_array()) {
    for (const json::Value& inner : value) {
      if (auto key = repeated_key(inner, duplicates)) return key;
    }
  }
  return std::nullopt;
}

// One entry of the file as a readable preset, or the reader's error.
Result<StoredContextPreset> read_entry(const json::Value& entry) {
  StoredContextPreset preset = KESTRO_TRY(json::from_value<StoredContextPreset>(entry));
  // The id names a folder: an id that is not one of ours is never used to build a path.
  KESTRO_TRY(validate_preset_id(preset.id));
  return preset;
}

// Moves an unusable presets file aside and answers with the default state.
Result<ContextPresetsState> quarantined(const fs::path& file, const time::Clock& clock) {
  // If the move fails, its error is returned instead of the defaults. A caller holding the
  // defaults could otherwise write them over the file still lying there.
  const fs::path moved = KESTRO_TRY(files::quarantine(file, clock));
  telemetry::log_error(std::string(kQuarantined) + moved.string());
  return default_state();
}

// No presets file: restore the newest leftover "-backup-" copy of an older swap when there is one
// (and delete leftover "-staged-" copies). True when the file is in place again.
Result<bool> restore_leftover(const fs::path& state_file) {
  const auto parent = files::parent_directory(state_file);
  const std::string file_name = state_file.filename().string();
  if (!parent || file_name.empty() || !text::is_valid_utf8(file_name)) return false;
  std::error_code ec;
  fs::directory_iterator entries(*parent, ec);
  if (ec) {
    // A folder that does not exist has no leftovers. One that exists but cannot be listed is an
    // error, so that read_state does not take it for "no copy" and answer with the defaults.
    if (is_absent(ec.value())) return false;
    return Err(os_error_text(ec.value()));
  }
  const std::string staged = "." + file_name + "-staged-";
  const std::string backup = "." + file_name + "-backup-";
  std::optional<fs::path> winner;
  std::int64_t winner_time = 0;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path path = entries->path();
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name)) continue;
    if (name.starts_with(staged)) {
      ::unlink(path.c_str());  // a folder of that name stays: nothing to do about it here
      continue;
    }
    if (!name.starts_with(backup)) continue;
    // A copy counts only if it reads as a complete state. With a sound copy of time 100, a damaged
    // one of 300 and a sound one of 200, the one of 200 is restored.
    auto bytes = read_whole_file(path);
    if (!bytes.ok()) continue;
    if (!json::from_text<ContextPresetsState>(*bytes).ok()) continue;
    const std::int64_t time = modified_ns(path);
    if (!winner || time > winner_time) {
      winner = path;
      winner_time = time;
    }
  }
  // A failed step turns the iterator into the end iterator and so ends the loop like a finished
  // listing; only `ec` tells the two apart. Going on with a partial listing could restore an older
  // copy than the newest.
  if (ec) return Err(os_error_text(ec.value()));
  if (!winner) return false;
  KESTRO_TRY(files::move_file(*winner, state_file));
  return true;
}

// A leftover folder of a documents-folder swap, with the preset name and kind read from its own
// name. The modification time decides which one is tried first.
struct Sibling {
  std::string preset;
  SwapKind kind;
  fs::path path;
  std::int64_t modified = 0;
};

// Each document the preset lists must be a regular file in the folder; contents are not compared.
// A preset without documents is satisfied by any folder, even a missing one, so its leftovers are
// removed and nothing is restored.
bool holds_documents(const fs::path& folder, const ProjectContext& context) {
  for (const ProjectMaterial& material : context.materials) {
    const auto path = project_context::material_path(folder, material.localFileName);
    if (!path || !is_plain_regular_file(*path)) return false;
  }
  return true;
}

void remove_siblings(const std::vector<const Sibling*>& siblings) {
  for (const Sibling* sibling : siblings) {
    // After a restore the list still names the folder that was moved into place; it is gone from
    // its old path and is skipped here.
    if (!metadata_readable(sibling->path)) continue;
    std::error_code ec;
    fs::remove_all(sibling->path, ec);
    if (ec) telemetry::log_error(std::string(kRemoveSiblingFailed) + os_error_text(ec.value()));
  }
}

// Sets the live folder aside and moves `source` into its place.
Status restore_from(const fs::path& live, const fs::path& source, NameSequence& names) {
  if (metadata_readable(live)) {
    // The old folder gets the staged kind because recovery never restores from that kind. If the
    // process ends before the move below, the next recovery still picks `source` and clears this
    // folder away with the other leftovers.
    const fs::path aside = KESTRO_TRY(temporary_sibling(live, SwapKind::kStaged, names));
    KESTRO_TRY(files::move_directory(live, aside));
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return files::move_directory(source, live);
}

// Digits come out lowest first: 305 yields '5', '0', '3' and is then reversed. Zero would yield
// none, hence its own case.
std::string u128_text(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// An unsigned 128-bit decimal with at most one leading "+"; 0 for anything else.
u128 u128_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  u128 value = 0;
  const u128 max = ~u128{0};
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before it can happen. With a maximum of 255 for illustration, value 25
    // and digit 6 compare 25 with (255 - 6) / 10 = 24 and are refused, while digit 5 compares with
    // 25 and gives 255.
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Only puts the paths together and creates nothing on disk. The result keeps a pointer to `names`,
// which must outlive it.
Result<PresetPaths> PresetPaths::for_app(const fs::path& data_directory, NameSequence& names) {
  if (data_directory.empty()) return Err(kNoDataDirectory);
  return PresetPaths{data_directory / materials_storage::kPresetRoot, data_directory / kStateFileName, &names};
}

StoredContextPreset default_preset() {
  StoredContextPreset preset;
  preset.builtIn = true;
  preset.context = ProjectContext::default_context();
  preset.createdAt = "0";
  preset.id = std::string(kDefaultPresetId);
  preset.name = std::string(kDefaultPresetName);
  preset.updatedAt = "0";
  return preset;
}

ContextPresetsState default_state() {
  ContextPresetsState state;
  state.presets.push_back(default_preset());
  return state;
}

Result<ContextPresetsState> read_state(const PresetPaths& paths, const time::Clock& clock) {
  struct stat info{};
  if (::stat(paths.state_file.c_str(), &info) != 0) {
    const int error = errno;
    // Only a file that is not there may be restored or replaced by the defaults: any other
    // failure could put an old copy over the live file or write a file holding only Default.
    if (!is_absent(error)) return os_err(error);
    // After a restore the reading goes on below with the file now in place; without one, the
    // defaults are returned and nothing is written.
    if (!KESTRO_TRY(restore_leftover(paths.state_file))) return default_state();
  }

  auto bytes = read_whole_file(paths.state_file);
  // A file that cannot be read is left where it is and reported. Only content that was read and
  // proved unusable is moved aside.
  if (!bytes.ok()) return Err(std::move(bytes).error().message);

  // Repeated keys are collected here and judged for each entry below, so a repeat inside one entry
  // costs that entry and not the whole file.
  json::detail::DuplicateKeys duplicates;
  auto parsed = json::detail::parse_text(*bytes, json::ParseOptions{}, &duplicates);
  if (!parsed.ok()) return quarantined(paths.state_file, clock);
  duplicates.resolve(*parsed);
  const json::Value& root = *parsed;

  // Stays null when the root is no object or its "presets" is missing or null. Such a file counts
  // as one without presets and leads to Default alone.
  const json::Value* entries = nullptr;
  if (root.is_object()) {
    const auto it = root.find("presets");
    if (it != root.end() && !it->is_null()) {
      if (!it->is_array()) return quarantined(paths.state_file, clock);
      entries = &*it;
    }
  }

  ContextPresetsState state;
  if (entries != nullptr) {
    for (const json::Value& entry : *entries) {
      if (auto key = repeated_key(entry, duplicates)) {
        telemetry::log_error(std::string(kKeptUnreadable) + "duplicate field `" + *key + "`");
        state.unreadable.push_back(entry);
        continue;
      }
      auto preset = read_entry(entry);
      if (preset.ok()) {
        state.presets.push_back(std::move(preset).value());
        continue;
      }
      // Second try on a copy without the mode, for an entry that fails because of it alone. If
      // that reads, `repaired` makes write_state save the old file first. If not, the untouched
      // entry is kept, mode included.
      json::Value without_mode = entry;
      if (without_mode.is_object()) {
        auto context = without_mode.find("context");
        if (context != without_mode.end() && context->is_object()) context->erase("mode");
      }
      auto again = read_entry(without_mode);
      if (again.ok()) {
        telemetry::log_error(kUnknownMode);
        state.presets.push_back(std::move(again).value());
        state.repaired = true;
      } else {
        telemetry::log_error(std::string(kKeptUnreadable) + again.error());
        state.unreadable.push_back(entry);
      }
    }
  }

  // Both lists must be filled by now: the leftover folders of a name found in neither are deleted.
  recover_material_directories(paths, state);

  const bool has_default = std::any_of(state.presets.begin(), state.presets.end(),
                                       [](const StoredContextPreset& p) { return p.id == kDefaultPresetId; });
  if (!has_default) state.presets.push_back(default_preset());
  return state;
}

// Settles the leftover folders one preset at a time. A live folder that holds all listed documents
// wins; otherwise the newest suitable leftover takes its place, and only then are the others
// removed. Failures are logged and not returned, so the presets can be read even when a folder
// cannot be repaired.
void recover_material_directories(const PresetPaths& paths, const ContextPresetsState& state) {
  std::vector<Sibling> siblings;
  {
    std::error_code ec;
    fs::directory_iterator entries(paths.materials_root, ec);
    if (ec) return;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      const std::string name = entries->path().filename().string();
      if (!text::is_valid_utf8(name)) continue;
      const auto sibling = swap_sibling(name);
      if (!sibling) continue;
      siblings.push_back({sibling->preset_name, sibling->kind, entries->path(), modified_ns(entries->path())});
    }
  }
  if (siblings.empty()) return;

  // Newest first. The grouping below keeps this order within each name, so the first suitable
  // folder found is also the newest.
  std::stable_sort(siblings.begin(), siblings.end(),
                   [](const Sibling& a, const Sibling& b) { return a.modified > b.modified; });
  // Holds pointers into `siblings`, which must not grow or be reordered from here on.
  std::map<std::string, std::vector<const Sibling*>> by_name;  // bytewise ascending names
  for (const Sibling& sibling : siblings) by_name[sibling.preset].push_back(&sibling);

  for (const auto& [name, of_name] : by_name) {
    const bool held_by_unreadable = std::any_of(state.unreadable.begin(), state.unreadable.end(), [&](const json::Value& e) {
      if (!e.is_object()) return false;
      const auto id = e.find("id");
      return id != e.end() && id->is_string() && id->get_ref<const std::string&>() == name;
    });
    // Which documents an unreadable entry needs is not known, so no folder can be judged complete
    // or superfluous and all of them stay.
    if (held_by_unreadable) continue;
    const auto preset = std::find_if(state.presets.begin(), state.presets.end(),
                                     [&](const StoredContextPreset& p) { return p.id == name; });
    // No entry lists documents for this name, so there is nothing to restore. An empty name, as
    // from ".-backup-swap-1-2-3", ends here too, since no valid preset id is empty.
    if (preset == state.presets.end()) {
      remove_siblings(of_name);
      continue;
    }
    const fs::path live = paths.materials_root / name;
    if (holds_documents(live, preset->context)) {
      remove_siblings(of_name);
      continue;
    }
    const Sibling* source = nullptr;
    for (const Sibling* sibling : of_name) {
      // A staged folder is passed over even when complete. With an incomplete deleted folder of
      // time 300 and complete backups of 200 and 100, the backup of 200 is taken.
      if (sibling->kind != SwapKind::kStaged && holds_documents(sibling->path, preset->context)) {
        source = sibling;
        break;
      }
    }
    if (source == nullptr) {
      telemetry::log_error(kMissingDocuments);
      // The leftovers stay, since they may hold some of the documents, and the next read tries
      // again.
      continue;
    }
    const Status restored = restore_from(live, source->path, *paths.names);
    if (!restored.ok()) {
      telemetry::log_error(std::string(kRestoreFailed) + restored.error());
      continue;
    }
    remove_siblings(of_name);
  }
}

Status write_state(const fs::path& state_file, const ContextPresetsState& state, const time::Clock& clock) {
  // The file on disk still holds the modes that reading gave up, so it is copied before being
  // replaced, and a failed copy stops the write. A missing file needs no copy. The flag is not
  // cleared here: writing the same state again makes another copy.
  if (state.repaired) {
    struct stat info{};
    if (::stat(state_file.c_str(), &info) == 0) {
      KESTRO_TRY(files::backup_copy(state_file, clock));
    } else if (!is_absent(errno)) {
      return os_err(errno);
    }
  }
  json::Value presets = json::Value::array();
  for (const StoredContextPreset& preset : state.presets) presets.push_back(json::to_value(preset));
  // Written back as they were read, but behind the readable entries, whatever their place in the
  // file was.
  for (const json::Value& entry : state.unreadable) presets.push_back(entry);
  json::Value root = json::Value::object();
  root["presets"] = std::move(presets);
  return replace_file(state_file, json::write_pretty(root));
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  const auto parent = files::parent_directory(path);
  if (!parent) return Err(kNoParentDirectory);
  std::error_code ec;
  fs::create_directories(*parent, ec);
  if (ec) return os_err(ec.value());
  return files::write_atomic(path, bytes);
}

// Trims before counting, so outer blanks do not use up the limit. The count is in Unicode scalar
// values, not bytes.
Result<std::string> normalize_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return Err(kNameRequired);
  if (text::scalar_count(trimmed) > kMaxNameChars) return Err(kNameTooLong);
  return std::string(trimmed);
}

// Ignores case: "Work" clashes with "work". `except_id` leaves out the preset being renamed, which
// may therefore keep its name or change only its case; null compares with all presets.
Status ensure_unique_name(const std::vector<StoredContextPreset>& presets, std::string_view name,
                          const std::string* except_id) {
  const std::string wanted = text::to_lower(name);
  for (const StoredContextPreset& preset : presets) {
    if (except_id != nullptr && preset.id == *except_id) continue;
    if (text::to_lower(preset.name) == wanted) return Err(kDuplicateName);
  }
  return {};
}

// Tries " copy", " copy 2", " copy 3" and so on, shortening the source name so that the suffix
// fits within the limit. Blanks left at the cut are trimmed to avoid a double space. Each suffix
// differs, so an existing name can block one candidate at most and the loop ends.
std::string duplicate_name(const std::vector<StoredContextPreset>& presets, std::string_view source_name) {
  for (std::uint64_t n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string(" copy") : " copy " + std::to_string(n);
    const std::size_t suffix_chars = text::scalar_count(suffix);
    const std::size_t keep = suffix_chars >= kMaxNameChars ? 0 : kMaxNameChars - suffix_chars;
    std::string candidate(text::trim_end(text::truncate_scalars(source_name, keep)));
    candidate += suffix;
    if (ensure_unique_name(presets, candidate).ok()) return candidate;
  }
}

std::string current_timestamp(const time::Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? std::string("0") : std::to_string(ms);
}

// Gives a later time than `previous` even if the clock went back: "1000" with the clock at 900
// gives "1001", with the clock at 5000 "5000". Text that is not a number counts as 0, and the
// largest value stays as it is instead of wrapping to 0.
std::string timestamp_after(std::string_view previous, const time::Clock& clock) {
  u128 next = u128_value(previous);
  if (next != ~u128{0}) ++next;
  const std::int64_t ms = clock.unix_ms();
  const u128 now = ms < 0 ? 0 : static_cast<u128>(ms);
  return u128_text(std::max(next, now));
}

ContextPresetSummary ContextPresetSummary::from(const StoredContextPreset& preset) {
  // The values are matched by position, so a change to the order of the struct's fields must be
  // repeated here.
  return {preset.createdAt,
          !text::is_blank(preset.context.customInstructions),
          preset.id,
          preset.builtIn,
          preset.context.materials.size(),
          preset.name,
          preset.updatedAt};
}

std::vector<ContextPresetSummary> summaries(const ContextPresetsState& state) {
  std::vector<const StoredContextPreset*> order;
  for (const StoredContextPreset& preset : state.presets) order.push_back(&preset);
  // Sorts pointers and leaves the state's own order alone. Built-in presets come first, then the
  // older ones, compared as numbers so that "900" precedes "1000"; equal times fall back to the
  // id.
  std::stable_sort(order.begin(), order.end(), [](const StoredContextPreset* a, const StoredContextPreset* b) {
    if (a->builtIn != b->builtIn) return a->builtIn;
    const u128 ca = u128_value(a->createdAt);
    const u128 cb = u128_value(b->createdAt);
    if (ca != cb) return ca < cb;
    return a->id < b->id;
  });
  std::vector<ContextPresetSummary> out;
  for (const StoredContextPreset* preset : order) out.push_back(ContextPresetSummary::from(*preset));
  return out;
}

}  // namespace kestro::context::context_presets
