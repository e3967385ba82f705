/*
 * Rebuilds voice answers from their markers and deletes markers that have served their purpose.
 * cloud_voice_pending checks the account, reads the owner's markers and lets recover turn each
 * voice marker into an answer, nothing or an error. A listed answer keeps its marker, so later
 * calls can list it again until cloud_voice_acknowledge finds its action id in a stored session.
 * That check and the deletion run as one step on the sessions store's sequence.
 */
#include "src/cloud_actions/voice_recovery.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "src/account/platform_store.h"
#include "src/cloud_actions/cloud_action_commands.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/local_content.h"
#include "src/cloud_actions/pending.h"
#include "src/cloud_actions/remote_actions.h"
#include "src/storage/sessions/sessions.h"
#include "src/storage/sessions/sessions_storage.h"
#include "src/telemetry/reporting.h"

namespace kestro::cloud_actions {
namespace {

constexpr std::string_view kCloudResultNotSaved = "CLOUD_RESULT_NOT_SAVED";

Err<std::string> recovery_storage_unavailable() { return Err(std::string(kActionStorageUnavailable)); }

// Why a voice marker could not be recovered: `local` when the fault lies in this machine's files
// of that one answer (its saved result, its batch, its transcript), else the account's or the
// platform's.
struct MarkerError {
  std::string code;
  bool local = false;
};

// What one voice marker adds to the listing: a recovered answer, nothing for now, or why it
// failed.
asio::awaitable<Result<std::optional<RecoveredVoice>, MarkerError>> recover(CloudActionsContext context,
                                                               platform::PlatformTransport transport,
                                                               codec::Uuid owner,
                                                               PendingNativeAction marker) {
  // The caller passes only markers with recovery, and pending::read drops those of them that lack
  // a session_id, so both are dereferenced untested. The reference survives the awaits because
  // marker is a by-value parameter, kept in the coroutine's frame.
  const VoiceRecovery& recovery = *marker.recovery;
  const auto local = [](std::string code) { return Err(MarkerError{std::move(code), true}); };
  // The saved result is tried first, so an answer already on disk needs no request. A snapshot
  // fetched below is not written back here.
  auto saved = local_snapshot(context.platform.data_directory, owner, marker.id);
  if (!saved.ok()) co_return local(std::move(saved).error());
  std::optional<ActionSnapshot> snapshot = std::move(saved).value();
  if (!snapshot) {
    auto fetching = snapshot_within(transport, marker.id, std::nullopt);
    auto fetched = co_await std::move(fetching);
    if (!fetched.ok()) {
      // The platform knows nothing of the action: nothing to show, the marker stays.
      if (fetched.error() == kActionNotFound) co_return std::optional<RecoveredVoice>();
      co_return Err(MarkerError{std::move(fetched).error(), false});
    }
    snapshot = std::move(fetched).value();
  }
  // Comes before the status test so that an expired answer is logged whatever its status.
  if (!snapshot->result && snapshot->error_code == kResultExpired) {
    std::fprintf(stderr, "Saved voice result expired; recovery identifier retained: %s\n",
                 marker.id.to_string().c_str());
    co_return std::optional<RecoveredVoice>();
  }
  // An action still running, or one that ended without completing, adds nothing and is looked at
  // again at the next call.
  if (snapshot->status != ActionStatus::kCompleted) co_return std::optional<RecoveredVoice>();
  auto built = context.voice_batch(std::move(*snapshot), recovery);
  if (!built.ok()) co_return local(std::move(built).error());
  json::Value batch = std::move(built).value();
  auto reading = context.transcripts.started_at(*context.platform.data_directory, owner, *marker.session_id);
  auto read = co_await std::move(reading);
  if (!read.ok()) co_return local(std::move(read).error());
  const time::Timestamp started_at = *read;
  co_return std::optional<RecoveredVoice>(RecoveredVoice{recovery.demo_scenario_id, owner, recovery.project_id,
                                                         *marker.session_id, recovery.question, started_at,
                                                         std::move(batch)});
}

}  // namespace

asio::awaitable<Result<json::Value>> cloud_voice_pending(CloudActionsContext context, codec::Uuid owner) {
  auto beginning = begin_work(context.platform);
  auto begun = co_await std::move(beginning);
  PlatformWork work = KESTRO_CO_TRY(std::move(begun));
  KESTRO_CO_TRY(verify_owner(work.transport, owner));
  // Tested once here, because recover uses all three without a test.
  if (!context.platform.data_directory || !context.transcripts.started_at || !context.voice_batch) {
    co_return recovery_storage_unavailable();
  }
  // The folder is read to the end before the loop starts, so removing a marker below cannot
  // disturb the listing.
  auto markers = KESTRO_CO_TRY(pending::read(pending::folder(*context.platform.data_directory, owner), owner));

  json::Value listed = json::Value::array();
  for (const auto& [path, marker] : markers) {
    // Without recovery there is no answer to show. A saved result means that the action is settled
    // and its marker can go; without one the marker stays.
    if (!marker.recovery) {
      auto saved = local_snapshot(context.platform.data_directory, owner, marker.id);
      if (!saved.ok()) {
        telemetry::log_error("Could not verify a settled action; marker retained");
        continue;
      }
      if (!*saved) continue;
      if (!pending::remove(path).ok()) telemetry::log_error("Could not remove a settled action marker");
      continue;
    }
    auto recovering = recover(context, work.transport, owner, marker);
    auto recovered = co_await std::move(recovering);
    if (!recovered.ok()) {
      // The account or the platform failing is the command's failure; one answer that cannot be
      // rebuilt here (its transcript or its batch is bad) must not hold back all the others.
      if (!recovered.error().local) co_return Err(std::move(recovered).error().code);
      telemetry::log_error("Could not recover a voice answer; marker retained");
      continue;
    }
    if (*recovered) listed.push_back(json::to_value(**recovered));
  }
  co_return std::move(listed);
}

asio::awaitable<Result<json::Value>> cloud_voice_acknowledge(CloudActionsContext context, codec::Uuid owner,
                                                             codec::Uuid id) {
  std::shared_ptr<platform::PlatformStore> store = platform::store_of(context.platform);
  if (!store) co_return Err(std::string(platform::kPlatformNotConfigured));
  auto holding = store->gate().work();
  // The guard lives to the end of the coroutine, so the account check and the deletion fall under
  // the same hold of the gate.
  async::RwReadGuard<> work = co_await std::move(holding);
  auto reading = platform::local_history_owner(store);
  auto read = co_await std::move(reading);
  std::optional<codec::Uuid> history_owner = KESTRO_CO_TRY(std::move(read));
  if (!history_owner) co_return Err(std::string(kAuthRequired));
  if (*history_owner != owner) co_return Err(std::string(kAccountChanged));
  if (!context.platform.data_directory || !context.sessions) co_return recovery_storage_unavailable();
  const std::filesystem::path data = *context.platform.data_directory;
  std::shared_ptr<storage::SessionsStore> sessions = context.sessions;
  // The lambda holds copies of all it uses, the store's shared pointer among them, so it does not
  // depend on references into this frame.
  auto acknowledging = sessions->sequence().run([sessions, data, owner, id]() -> Status {
    return acknowledge_saved_voice(sessions->cache(), data, owner, id);
  });
  auto acknowledged = co_await std::move(acknowledging);
  if (!acknowledged.ok()) {
    if (acknowledged.error() == kCloudResultNotSaved) co_return Err(std::move(acknowledged).error());
    co_return recovery_storage_unavailable();
  }
  co_return json::Value(nullptr);
}

Status acknowledge_saved_voice(storage::sessions_storage::Cache& cache, const std::filesystem::path& data_directory,
                               const codec::Uuid& owner, const codec::Uuid& id) {
  auto loaded = storage::sessions_storage::load(cache, data_directory / storage::kSessionsFileName);
  // An empty load counts as a storage failure rather than as an unsaved answer, because no session
  // could be checked.
  if (!loaded.ok() || !*loaded) return recovery_storage_unavailable();
  const std::string owner_text = owner.to_string();
  const std::string id_text = id.to_string();
  // Owner and id must match in the same session: an id found only in another account's session
  // does not count.
  const auto holds = [&](const storage::StoredSession& session) {
    return session.owner_user_id == owner_text &&
           std::find(session.cloud_action_ids.begin(), session.cloud_action_ids.end(), id_text) !=
               session.cloud_action_ids.end();
  };
  const auto& stored = (*loaded)->sessions;
  if (std::none_of(stored.begin(), stored.end(), holds)) return Err(std::string(kCloudResultNotSaved));
  // Deleting before the check could lose the record that leads back to an unsaved answer.
  // Acknowledging twice succeeds while the session still holds the id, as a missing marker is no
  // error.
  return pending::remove(pending::marker_path(pending::folder(data_directory, owner), id));
}

}  // namespace kestro::cloud_actions
