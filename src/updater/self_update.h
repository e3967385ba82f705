// Self-update around the framework's updater: the release configuration, the pending-update
// state and its transitions, the gates that let a download or an install go ahead when the check
// itself fails, stall detection, the cached archive and its second verification, and the three
// commands check_for_update, download_update and restart_to_update.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/time.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/url/url.h"
#include "framework/addons/updater.h"
#include "framework/ipc/ipc.h"
#include "src/commands/command.h"
#include "src/updater/errors.h"
#include "src/updater/pending_update.h"

namespace kestro::updater {

// What self-update asks of the running application.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  // The options of the application's updater add-on (the release document address, the public
  // key, the installed copy, the restart); nullopt when it has no such add-on.
  virtual std::optional<framework::updater::Options> updater_options() = 0;
  // Ends the application and starts `executable`, the way `updater` restarts.
  virtual void restart(const framework::updater::Updater& updater, const std::filesystem::path& executable) = 0;
};

// Where the update commands find the pending update, the cache folder and the application.
struct UpdaterContext {
  std::shared_ptr<UpdaterHost> host;
  // The state object; without one every command answers kNotConfigured.
  std::shared_ptr<PendingUpdate> pending;
  // The application cache directory, which holds "pending-update.bin".
  std::filesystem::path cache_directory;
};

// ---- constants

inline constexpr std::string_view kCacheFileName = "pending-update.bin";
inline constexpr std::string_view kCacheTempExtension = ".tmp";
inline constexpr async::Duration kStallLimit = std::chrono::seconds{60};
// A quarter of the stall limit, at least 1 ms.
constexpr async::Duration stall_poll_interval(async::Duration stall_limit) {
  return std::max<async::Duration>(stall_limit / 4, std::chrono::milliseconds{1});
}

// ---- release configuration and cache path

struct ReleaseConfiguration {
  url::Url endpoint;        // the release document's address
  std::string public_key;  // base64 of the minisign public-key document
};

// The configuration the application's updater add-on holds (in the program, the deployment
// values `update_endpoint` and `update_public_key`), with the address parsed each time. None when
// the application has no updater add-on or it has no address: updates are disabled. A parse
// failure is the URL parser's text.
Result<std::optional<ReleaseConfiguration>> release_configuration(const UpdaterContext& context);

// "pending-update.bin" in the application cache directory ($XDG_CACHE_HOME/<identifier>).
std::filesystem::path cached_update_path(const UpdaterContext& context);

// "pending-update.tmp" beside the cache file.
std::filesystem::path cached_update_temp_path(const std::filesystem::path& cache_path);

// ---- records of the commands

struct UpdateMetadata {
  bool downloaded = false;
  std::string version;

  static constexpr auto describe() {
    return json::record("UpdateMetadata", json::field(&UpdateMetadata::downloaded, "downloaded"),
                        json::field(&UpdateMetadata::version, "version"));
  }
};

struct CheckDisabled {
  static constexpr auto describe() { return json::record<CheckDisabled>("Disabled"); }
};
struct CheckUpToDate {
  static constexpr auto describe() { return json::record<CheckUpToDate>("UpToDate"); }
};
struct CheckAvailable {
  UpdateMetadata update;
  static constexpr auto describe() {
    return json::record("Available", json::field(&CheckAvailable::update, "update"));
  }
};

struct UpdateCheckResult : std::variant<CheckDisabled, CheckUpToDate, CheckAvailable> {
  using variant::variant;

  static constexpr auto describe() {
    return json::tagged<UpdateCheckResult>("UpdateCheckResult", "status",
                                           json::alt<CheckDisabled>("disabled"),
                                           json::alt<CheckUpToDate>("upToDate"),
                                           json::alt<CheckAvailable>("available"));
  }
};

struct StartedData {
  std::optional<std::uint64_t> content_length;
  static constexpr auto describe() {
    return json::record("StartedData", json::field(&StartedData::content_length, "contentLength"));
  }
};
struct ProgressData {
  std::uint64_t chunk_length = 0;
  static constexpr auto describe() {
    return json::record("ProgressData", json::field(&ProgressData::chunk_length, "chunkLength"));
  }
};
struct DownloadStarted {
  StartedData data;
  static constexpr auto describe() {
    return json::record("Started", json::field(&DownloadStarted::data, "data"));
  }
};
struct DownloadProgress {
  ProgressData data;
  static constexpr auto describe() {
    return json::record("Progress", json::field(&DownloadProgress::data, "data"));
  }
};
struct DownloadFinished {
  static constexpr auto describe() { return json::record<DownloadFinished>("Finished"); }
};

struct DownloadEvent : std::variant<DownloadStarted, DownloadProgress, DownloadFinished> {
  using variant::variant;

  static constexpr auto describe() {
    return json::tagged<DownloadEvent>("DownloadEvent", "event", json::alt<DownloadStarted>("Started"),
                                       json::alt<DownloadProgress>("Progress"),
                                       json::alt<DownloadFinished>("Finished"));
  }
};

// Where a download's progress messages go (the caller's channel). Sending never fails the download.
using DownloadEvents = std::function<void(const DownloadEvent&)>;

// ---- the check and its gates

// The failure of a check. `unreachable`: it failed while sending its request (no connection, a
// time-out or another failure to send); errors of the reply and local errors are not.
struct RefreshError {
  RefreshError(std::string text, bool unreachable_ = false)
      : message(std::move(text)), unreachable(unreachable_) {}
  std::string message;
  bool unreachable = false;
};

using RefreshOutcome = Result<UpdateCheckResult, RefreshError>;

// The error's text, then ": " and the text of each cause, skipping causes whose text is empty or
// already contained in the text so far.
std::string error_chain(const framework::updater::UpdateError& error);

// Asks the release server whether a newer release exists and brings `slot` in line with the
// answer (see the transitions in PendingUpdateState's comments).
asio::awaitable<RefreshOutcome> refresh_update(UpdaterContext context, PendingUpdate* pending);

// A download may follow a successful check, or a check that could not reach the server while an
// Available release waits (recorded as a breadcrumb); otherwise the check's message.
Status may_download_after_check(const RefreshOutcome& outcome, const UpdateSlot& slot);
// The same for an install, with a Downloaded release.
Status may_install_after_check(const RefreshOutcome& outcome, const UpdateSlot& slot);

// ---- download

// Downloads the slot's Available release into the cache file and gives its version; a Downloaded
// release gives its version at once, without events. The cache directory is created when it is
// missing; the archive streams into "pending-update.tmp" within the updater's download limits
// (framework::updater::DownloadLimits) and is renamed over "pending-update.bin" once its signature
// verifies (place_cached_update). Fails with kDownloadStalled when no data arrives for
// `stall_limit` (watched on the runtime's timers every stall_poll_interval).
asio::awaitable<Result<std::string>> download_pending_within(UpdaterContext context,
                                                             PendingUpdate* pending,
                                                             std::optional<DownloadEvents> events,
                                                             async::Duration stall_limit);
asio::awaitable<Result<std::string>> download_pending(UpdaterContext context,
                                                      PendingUpdate* pending,
                                                      std::optional<DownloadEvents> events);

using ArchiveBytes = std::vector<std::uint8_t>;
// The joined download task: the downloaded archive's length, or the download's own failure, or
// the task's (cancelled, failed) as an UpdateError with that text.
using DownloadOutcome = framework::updater::UpdateResult<std::uint64_t>;

// Whichever finishes first: the download (index 0) or the sleep (index 1). The download is given
// as the join of its task, so a sleep that wins leaves the download running.
asio::awaitable<std::variant<DownloadOutcome, std::monostate>> until_idle(
    asio::awaitable<DownloadOutcome> download, asio::awaitable<void> sleep);

// ---- cache file and verification (blocking)

// The largest cache file that is read back, far above any real bundle (and the download's cap). A
// larger one, a link or anything else than a regular file fails the read with the reader's text.
inline constexpr std::size_t kCachedUpdateReadLimit = std::size_t{1} << 30;

// Puts the downloaded archive, which the download wrote to "pending-update.tmp" with mode 0600 and
// flushed, under the name "pending-update.bin" (a rename through the crash-safe file layer), then
// flushes the directory. A failure removes the temporary file and leaves the cache file as it was.
Status place_cached_update(const std::filesystem::path& cache_path);

// Removes "pending-update.bin" and then "pending-update.tmp"; a missing file is no error, other
// failures are logged and the next file is still tried.
void remove_cached_update(const std::filesystem::path& cache_path);

// The cache file's bytes once their signature verifies.
Result<ArchiveBytes> read_verified_update(const std::filesystem::path& cache_path,
                                          std::string_view signature, std::string_view public_key);

// Verifies the bytes against the signature text with the public-key text (base64 of minisign
// documents; legacy and prehashed signatures are accepted).
Status verify_cached_update(std::span<const std::uint8_t> bytes, std::string_view signature,
                            std::string_view public_key);

// ---- the commands

asio::awaitable<Result<UpdateCheckResult>> check_for_update(UpdaterContext context);
asio::awaitable<Result<std::string>> download_update(UpdaterContext context,
                                                     framework::ChannelSender on_event);
asio::awaitable<Status> restart_to_update(UpdaterContext context);
// The three update commands, answered over `context`.
std::vector<app::Command> commands(UpdaterContext context);

// download_update with any receiver of the progress messages.
asio::awaitable<Result<std::string>> download_update_to(UpdaterContext context,
                                                        std::optional<DownloadEvents> events);

}  // namespace kestro::updater
