#include "src/cloud_actions/local_content.h"

#include <cerrno>
#include <string>
#include <utility>

#include "base/core/whole_file.h"
#include "src/cloud_actions/errors.h"
#include "src/storage/local_storage.h"
#include "src/storage/notes_storage.h"

namespace kestro::cloud_actions {
namespace {

constexpr std::string_view kCloudActionsFolder = "cloud-actions";
constexpr std::string_view kResultsFolder = "results";
constexpr std::string_view kCompressionsFolder = "compressions";

std::filesystem::path json_file(const std::filesystem::path& folder, const codec::Uuid& id) {
  return folder / (id.to_string() + ".json");
}

Err<std::string> storage_unavailable() { return Err(std::string(kActionStorageUnavailable)); }

}  // namespace

Result<std::filesystem::path> directory(const DataDirectory& data_directory, const codec::Uuid& owner) {
  if (!data_directory) return storage_unavailable();
  return *data_directory / kCloudActionsFolder / owner.to_string() / kResultsFolder;
}

Status save_local_result(const DataDirectory& data_directory, const codec::Uuid& owner,
                         const ActionRequest& request, const ActionSnapshot& snapshot) {
  const std::filesystem::path results = KESTRO_TRY(directory(data_directory, owner));
  if (snapshot.status == ActionStatus::kRunning) return {};
  if (!storage::make_private_directory(results).ok()) return storage_unavailable();
  const LocalResult saved{request.session_id, request.kind, snapshot};
  if (!storage::write_limited(json_file(results, request.id), saved, storage::kNotesLimit, true).ok()) {
    return storage_unavailable();
  }
  if (request.kind != ActionKind::kContextCompression || snapshot.status != ActionStatus::kCompleted ||
      !snapshot.result) {
    return {};
  }
  if (!request.session_id) return Err(std::string(kInvalidBody));
  const std::filesystem::path compressions = results / kCompressionsFolder;
  if (!storage::make_private_directory(compressions).ok()) return storage_unavailable();
  if (!storage::save(json_file(compressions, *request.session_id), json::Value(snapshot.id.to_string())).ok()) {
    return storage_unavailable();
  }
  return {};
}

Result<std::optional<ActionSnapshot>> local_snapshot(const DataDirectory& data_directory, const codec::Uuid& owner,
                                                     const codec::Uuid& id) {
  const std::filesystem::path results = KESTRO_TRY(directory(data_directory, owner));
  auto read = read_whole_file(json_file(results, id), storage::kNotesLimit);
  if (!read.ok()) {
    if (!read.error().refused() && read.error().code == ENOENT) return std::optional<ActionSnapshot>();
    return storage_unavailable();
  }
  auto saved = json::from_text<LocalResult>(*read);
  if (!saved.ok()) return storage_unavailable();
  ActionSnapshot snapshot = KESTRO_TRY(validate(std::move(saved->snapshot), id));
  return std::optional<ActionSnapshot>(std::move(snapshot));
}

asio::awaitable<Status> attach_local_content(DataDirectory data_directory, ActionRequest* request,
                                             codec::Uuid owner) {
  (void)data_directory;
  (void)owner;
  if (request->text) {
    request->local_content.reset();
    co_return Status{};
  }
  if (!request->session_id) co_return Err(std::string(kInvalidBody));
  co_return Err(std::string(kLocalContentNotAvailable));
}

}  // namespace kestro::cloud_actions
