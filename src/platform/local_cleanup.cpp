#include "src/platform/local_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "src/storage/local_storage.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::platform {
namespace {

using storage::Path;

Status failed(std::string_view code) { return Err(std::string(code)); }

void after(const CleanupSteps& steps, std::string_view step) {
  if (steps) steps(step);
}

// The empty marker, through the atomic layer: a link planted at its name is replaced, never
// followed.
Status write_marker(const Path& data_directory, const codec::Uuid& owner) {
  const Path path = data_directory / (std::string(kDeletedAccountPrefix) + owner.to_string());
  if (!storage::write_atomic(path, "").ok()) return failed(kLocalDeleteFailed);
  return {};
}

bool owned_by(const storage::StoredSession& session, const codec::Uuid& owner) {
  if (!session.owner_user_id) return false;
  auto parsed = codec::Uuid::parse(*session.owner_user_id);
  return parsed.ok() && *parsed == owner;
}

// Rewrites the document without the account's sessions, as a new checkpoint; also when nothing
// was removed, so that a journal line written before the marker cannot bring one back.
Status rewrite_document(const Path& data_directory, const codec::Uuid& owner) {
  const Path checkpoint = data_directory / "sessions.json";
  auto loaded = storage::sessions_storage::load(checkpoint);
  if (!loaded.ok()) return failed(kLocalDeleteFailed);
  if (!*loaded) return {};
  storage::SessionsState state = std::move(**loaded);
  std::erase_if(state.sessions, [&](const storage::StoredSession& session) { return owned_by(session, owner); });
  if (state.active_session_id) {
    bool remains = false;
    for (const auto& session : state.sessions) remains = remains || session.id == *state.active_session_id;
    if (!remains) state.active_session_id.reset();
  }
  storage::sessions_storage::CacheLock cache;  // a poisoned lock comes back with the cache emptied
  auto value = storage::sessions_storage::prepared(state);
  if (!value.ok()) return failed(kLocalDeleteFailed);
  auto written = storage::sessions_storage::checkpoint_value(cache.map(), checkpoint, std::move(value).value(),
                                                             storage::sessions_storage::kSizeLimit);
  if (!written.ok()) return failed(kLocalDeleteFailed);
  return {};
}

// The components of `target` after those of `base`; none when `base` is not a prefix of it.
std::optional<std::vector<Path>> below(const Path& base, const Path& target) {
  auto t = target.begin();
  for (const Path& part : base) {
    if (part.empty()) continue;  // a trailing separator of `base`
    if (t == target.end() || *t != part) return std::nullopt;
    ++t;
  }
  std::vector<Path> rest;
  for (; t != target.end(); ++t) rest.push_back(*t);
  return rest;
}

}  // namespace

Status delete_account_folder(const Path& data_directory, std::string_view name, const codec::Uuid& owner) {
  const Path target = data_directory / std::string(name) / owner.to_string();
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(kLocalDeleteFailed);
  }

  // Only plain names below the data directory, and no link on the way: `name` may have been
  // replaced by a link (lstat above followed it), or the account folder may be one.
  auto rest = below(data_directory, target);
  if (!rest || rest->empty()) return failed(kInvalidDeletePath);
  Path walked = data_directory;
  for (const Path& part : *rest) {
    if (part.empty() || part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
      return failed(kInvalidDeletePath);
    }
    walked /= part;
    struct stat step {};
    if (::lstat(walked.c_str(), &step) != 0) return failed(kDeleteFailed);
    if (S_ISLNK(step.st_mode)) return failed(kInvalidDeletePath);
  }

  // A plain file where the folder should be is not deleted. remove_all never follows a link
  // inside the folder: a link there is removed itself.
  if (!S_ISDIR(st.st_mode)) return failed(kLocalDeleteFailed);
  std::error_code error;
  std::filesystem::remove_all(target, error);
  if (error) return failed(kLocalDeleteFailed);
  return {};
}

Status clear_local_files(const storage::SessionsContext& sessions, const codec::Uuid& owner,
                         const CleanupSteps& steps) {
  const Path& data_directory = sessions.data_directory;
  std::error_code error;
  std::filesystem::create_directories(data_directory, error);
  if (error) return failed(kLocalDeleteFailed);

  KESTRO_TRY(write_marker(data_directory, owner));
  after(steps, "marker");
  KESTRO_TRY(rewrite_document(data_directory, owner));
  after(steps, "document");
  for (std::string_view name : {kTranscriptsFolder, kCloudActionsFolder}) {
    KESTRO_TRY(delete_account_folder(data_directory, name, owner));
    after(steps, name);
  }
  return {};
}

Status clear_local(const std::optional<storage::SessionsContext>& sessions, const codec::Uuid& owner,
                   const CleanupSteps& steps) {
  if (!sessions || !sessions->store || sessions->data_directory.empty()) return failed(kLocalDeleteFailed);
  std::lock_guard held(sessions->store->mutex());
  KESTRO_TRY(clear_local_files(*sessions, owner, steps));

  // Read back exactly as the session commands read it, so that the known ids are theirs.
  auto state = storage::read_sessions_state(*sessions);
  if (!state.ok()) return failed(kLocalDeleteFailed);
  if (*state) {
    std::set<std::string> ids;
    for (const auto& session : (*state)->sessions) ids.insert(session.id);
    sessions->store->known_session_ids() = std::move(ids);
  } else {
    sessions->store->known_session_ids().reset();
  }
  after(steps, "known_ids");
  return {};
}

}  // namespace kestro::platform
