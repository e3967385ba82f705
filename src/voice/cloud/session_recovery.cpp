#include "src/voice/cloud/session_recovery.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "base/core/whole_file.h"
#include "src/storage/local_storage.h"
#include "src/storage/notes_storage.h"
#include "src/telemetry/reporting.h"

namespace kestro::voice {
namespace {

constexpr std::array<std::string_view, 5> kNoLongerOpen = {"DEMO_EXHAUSTED", "CREDITS_EXHAUSTED", "DAILY_USAGE_LIMIT",
                                                           "LISTEN_ALREADY_ACTIVE", "DEMO_SCENARIO_UNAVAILABLE"};
constexpr std::size_t kMarkerReadLimit = 64 * 1024;

auto storage_error() { return Err(std::string(kListenRecoveryStorageError)); }

// What is at the marker path.
struct Absent {};
// Something that is not the record: a file that does not read as one, or what the reader refuses
// to open as the marker (a link, which is never followed, a folder, a named pipe, a file past the
// limit), or anything else that is not a regular file (a socket). `problem` says which.
struct Unreadable {
  std::string_view problem;
};
using Found = std::variant<Absent, PendingSession, Unreadable>;

std::string_view refusal_problem(const FileReadError& error) {
  switch (error.refusal) {
    case FileRefusal::kSymbolicLink:
      return kMarkerIsLink;
    case FileRefusal::kTooLarge:
      return kMarkerTooLarge;
    case FileRefusal::kNotRegularFile:
      return error.code == EISDIR ? kMarkerIsFolder : kMarkerNotRegular;
    case FileRefusal::kNone:
      break;
  }
  return kMarkerNotRecord;
}

Result<Found> look(const std::filesystem::path& marker) {
  auto bytes = read_whole_file(marker, kMarkerReadLimit);
  if (!bytes.ok()) {
    if (bytes.error().code == ENOENT) return Found{Absent{}};
    if (bytes.error().refused()) return Found{Unreadable{refusal_problem(bytes.error())}};
    // Opening what is not a regular file can fail with a system error of its own (a socket gives
    // ENXIO): whatever the error, such a thing is not the record either.
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::symlink_status(marker, error).type();
    if (!error && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found) {
      return Found{Unreadable{kMarkerNotRegular}};
    }
    return storage_error();
  }
  auto pending = json::from_text<PendingSession>(*bytes);
  if (!pending.ok()) return Found{Unreadable{kMarkerNotRecord}};
  return Found{std::move(pending).value()};
}

}  // namespace

namespace session_recovery {

bool no_longer_open(std::string_view code) {
  return std::find(kNoLongerOpen.begin(), kNoLongerOpen.end(), code) != kNoLongerOpen.end();
}

std::filesystem::path path(const std::filesystem::path& data_directory, const codec::Uuid& account) {
  return data_directory / kCloudActionsFolder / account.to_string() / kMarkerFileName;
}

Result<std::optional<PendingSession>> read(const std::filesystem::path& marker) {
  Found found = KESTRO_TRY(look(marker));
  if (auto* pending = std::get_if<PendingSession>(&found)) return std::optional<PendingSession>(std::move(*pending));
  if (std::holds_alternative<Unreadable>(found)) return storage_error();
  return std::optional<PendingSession>{};
}

Status save(const std::filesystem::path& marker, const PendingSession& pending) {
  if (!storage::save(marker, pending).ok()) return storage_error();
  return {};
}

Status clear(const std::filesystem::path& marker, const codec::Uuid& session_id) {
  std::optional<PendingSession> pending = KESTRO_TRY(read(marker));
  if (!pending || pending->id != session_id) return {};
  std::error_code error;
  std::filesystem::remove(marker, error);
  if (error) return storage_error();
  return {};
}

asio::awaitable<Status> finalize(std::shared_ptr<VoiceStore> store, std::function<asio::awaitable<Status>()> operation) {
  auto running = operation();
  if (!store) {
    Status result = co_await std::move(running);
    co_return result;
  }
  auto in_turn = store->sessions().in_start_turn(std::move(running));
  Status result = co_await std::move(in_turn);
  co_return result;
}

}  // namespace session_recovery

asio::awaitable<Status> recover_pending_session(CloudContext context, std::filesystem::path marker,
                                                codec::Uuid account) {
  auto looked = KESTRO_CO_TRY(look(marker));
  if (std::holds_alternative<Absent>(looked)) co_return Status{};
  if (const auto* unreadable = std::get_if<Unreadable>(&looked)) {
    // Whatever is there names no session to end; left in place it would refuse every start of
    // this account. It is renamed aside as it is: a link is moved, never what it points to.
    auto moved = storage::quarantine(marker, *context.voice.clock);
    if (!moved.ok()) co_return storage_error();
    telemetry::report("voice", std::string(kRecoveryMarkerSetAside) + std::string(unreadable->problem),
                      json::Value::object());
    co_return Status{};
  }
  const PendingSession pending = std::get<PendingSession>(looked);

  // The session id goes into paths only as a parsed UUID written anew.
  json::Value body{{"id", pending.id.to_string()}};
  std::string open_path(kSessionsPath);
  if (pending.demo_scenario_id) {
    open_path = kDemoSessionsPath;
    body["scenario_id"] = *pending.demo_scenario_id;
  }
  auto asking = request(context, std::move(open_path), std::move(body), account);
  auto asked = co_await std::move(asking);
  if (!asked.ok()) {
    const std::string& code = asked.error();
    if (session_recovery::no_longer_open(code)) {
      co_return session_recovery::clear(marker, pending.id);
    }
    co_return Err(std::move(asked).error());
  }
  if (asked->session_id != pending.id) co_return Err(std::string(kInvalidLease));
  if (asked->status == kLeaseEnded) co_return session_recovery::clear(marker, pending.id);

  // The number after the largest one does not exist: nothing is sent and the marker stays.
  if (asked->control_seq == std::numeric_limits<std::uint64_t>::max()) co_return Err(std::string(kInvalidSequence));
  json::Value end_body{{"seq", asked->control_seq + 1}};
  auto ending = request(context, control_path(pending.id, kEnd), std::move(end_body), account);
  auto ended = co_await std::move(ending);
  KESTRO_CO_TRY(std::move(ended));
  co_return session_recovery::clear(marker, pending.id);
}

}  // namespace kestro::voice
