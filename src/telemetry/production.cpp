/*
 * Reads the installation's UUID from a file in the data directory, or creates that file with a new
 * one, and keeps the id in a mutex-guarded slot for later readers. Establishing it fills the slot
 * first, then tells the given scope and the crash reporter. Failures travel up as error results
 * and end in one report.
 */
#include "src/telemetry/production.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/codec/uuid.h"
#include "base/core/os_error.h"
#include "base/core/thread_mutex.h"
#include "base/core/whole_file.h"
#include "base/text/unicode.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/sentry_client.h"

namespace kestro::telemetry::production {
namespace {

// The installation id of this process (installation_id()), behind its mutex.
struct Installation {
  ThreadMutex mutex;
  std::optional<std::string> id KESTRO_GUARDED_BY(mutex);
};
Installation& installation() {
  // Never deleted, so threads still running while the process exits can lock the mutex and read
  // the id.
  static auto* slot = new Installation();
  return *slot;
}

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& file) {
  auto text = read_whole_file(file, kInstallationIdReadLimit);
  if (text.ok()) return std::optional<std::string>(std::move(text).value());
  // Only a missing file counts as absent. Any other failure stays an error, so an unreadable id is
  // not replaced by a new one.
  if (text.error().code == ENOENT) return std::optional<std::string>();
  return Err("could not read " + file.filename().string() + ": " + text.error().message);
}

Result<std::string> load_or_create(const std::filesystem::path& data_directory,
                                   const CreateNewFile& create_new) {
  std::error_code error;
  std::filesystem::create_directories(data_directory, error);
  if (error) return Err("could not create the data directory: " + os_error_text(error.value()));
  const std::filesystem::path file = data_directory / kInstallationIdFile;
  auto existing = KESTRO_TRY(read_if_exists(file));
  if (!existing) {
    std::string id = codec::Uuid::v4().to_string();
    auto created = create_new(file, id);
    if (created.ok()) return id;
    if (created.error().code != EEXIST) {
      return Err("could not write " + file.filename().string() + ": " + created.error().message);
    }
    // Another launch created it in the meantime: its id is the installation's.
    existing = KESTRO_TRY(read_if_exists(file));
    // The file can vanish between the refused creation and this read; that is an error, with no
    // second attempt.
    if (!existing) {
      return Err("could not read " + file.filename().string() + ": " + os_error_text(ENOENT));
    }
  }
  auto id = KESTRO_TRY(codec::Uuid::parse(text::trim(*existing)));
  return id.to_string();
}

}  // namespace


std::optional<std::string> establish_installation_id(const std::filesystem::path& data_directory,
                                                     ReporterScope* scope,
                                                     const CreateNewFile& create_new) {
  Result<std::string> id = load_or_create(data_directory, create_new);
  if (!id.ok()) {
    report(kIdentityOperation, id.error(), json::Value::object());
    return std::nullopt;
  }
  {
    // Filled before the crash reporter is told: attach_crash_reporter reads installation_id()
    // under the breadcrumb lock, so a reporter attaching at the same moment gets the id there or
    // from the call below.
    Installation& slot = installation();
    ThreadLock lock(slot.mutex);
    slot.id = *id;
  }
  if (scope != nullptr) scope->set_user(ReportUser{*id});
  // A crash reporter that attaches later takes the stored id itself; one attached already is told.
  set_crash_reporter_user(ReportUser{*id});
  return std::move(id).value();
}

std::optional<std::string> installation_id() {
  Installation& slot = installation();
  ThreadLock lock(slot.mutex);
  return slot.id;
}

void end_session() {
  std::shared_ptr<ReportingClient> client = current_client();
  // The cast gives null for no client and for clients of other types; nothing happens then.
  if (auto* sentry = dynamic_cast<SentryClient*>(client.get())) sentry->end_session();
}

}  // namespace kestro::telemetry::production
