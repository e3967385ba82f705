/*
 * Finds a newer release, downloads its archive to the cache, verifies it and restarts into it. The
 * three commands share one opening step: take the gate permit, then ask the server, which brings
 * the slot in line with its answer. Download and install next pass a gate that decides whether a
 * failed check may be overlooked, and work from the slot's state, moving it from Available through
 * Downloading to Downloaded. File work, verification and installation run through
 * async::run_blocking, and the transfer is its own task under a stall watch. The signature is
 * checked again just before installing, on the same bytes that are then installed.
 */
#include "src/updater/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "base/async/race.h"
#include "base/async/task.h"
#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/files/local_files.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporting.h"
#include "src/updater/archive_version.h"

namespace kestro::updater {
namespace {

using framework::updater::UpdateError;

// Sent with the updater's requests so that HTTP caches on the way revalidate with the server
// before answering; otherwise a stale release document could hide a new release.
constexpr std::string_view kCacheControl = "Cache-Control";
constexpr std::string_view kNoCache = "no-cache";

Result<ArchiveBytes, FileReadError> read_file(const std::filesystem::path& path) {
  return read_whole_file<ArchiveBytes>(path, kCachedUpdateReadLimit);
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The updater for the configuration, with the options of the application's add-on.
Result<std::shared_ptr<const framework::updater::Updater>> build_updater(const UpdaterContext& context,
                                                                        const ReleaseConfiguration& config) {
  std::optional<framework::updater::Options> base = context.host->updater_options();
  // Options are fetched afresh for this updater, so the add-on can be absent here even though the
  // caller has already read a configuration from it.
  if (!base) return Err(kNotConfigured);
  framework::updater::Options options = std::move(*base);
  options.endpoint = config.endpoint.href();
  options.public_key = config.public_key;
  // This assignment replaces whatever headers the add-on's options carried; it does not add to
  // them.
  options.headers = {{std::string(kCacheControl), std::string(kNoCache)}};
  auto updater = KESTRO_TRY(framework::updater::Updater::create(std::move(options)));
  // Shared ownership lets the release in the slot, the download task and the install step keep
  // using the updater after the check that built it has returned.
  return std::make_shared<const framework::updater::Updater>(std::move(updater));
}

// What the check found about the cache file: whether it holds the release's archive.
Result<bool> cached_archive_matches(const std::filesystem::path& path, const std::string& signature,
                                    const std::string& public_key) {
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    // A missing file is the normal case before the first download. Other read errors fail the
    // whole check instead of passing for "not downloaded".
    if (bytes.error().code == ENOENT) return false;
    return Err(bytes.error().message);
  }
  // The signature alone ties the file to the release: an archive left from an earlier release does
  // not verify against the new signature, so it is removed and the answer is false. A failed
  // removal is just logged, because a later download renames its own archive over the file.
  if (verify_cached_update(*bytes, signature, public_key).ok()) return true;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    telemetry::log_error(std::string(kRemoveStaleFailed) + path.string() + ": " + last_os_error());
  }
  return false;
}

// Shared body of the two gates; `waiting` names the state that the calling command needs. With the
// server unreachable and a Downloaded release in the slot, the install gate passes and the
// download gate returns the check's message. A successful check passes whatever the slot holds, so
// the steps after the gate must still cope with an empty slot.
Status may_proceed_after_check(const RefreshOutcome& outcome, const UpdateSlot& slot,
                               bool (*waiting)(const PendingUpdateState&), std::string_view breadcrumb) {
  if (outcome.ok()) return {};
  const RefreshError& failure = outcome.error();
  const auto state = slot.read();
  if (failure.unreachable && state && waiting(*state)) {
    telemetry::record(breadcrumb, json::Value{{"error", failure.message}});
    return {};
  }
  return Err(failure.message);
}

// The download's progress, shared between its chunk callback (in the download task) and the
// stall watch.
struct DownloadProgressState {
  // Atomic because the download task writes it while the watch reads it. The watch looks for
  // change alone, so the value is not a byte count.
  std::atomic<std::uint64_t> counter{0};
  // Touched by the chunk callback only.
  bool started = false;
  // Empty when nobody listens, as in the download that restart_to_update makes. It must be set
  // before the task is spawned, since the callback reads it without a lock.
  std::optional<DownloadEvents> events;
};

// Parameters are taken by value because this runs as a separate task: the coroutine frame then
// owns what the transfer uses, whatever happens to the caller's variables.
asio::awaitable<DownloadOutcome> download_archive(std::shared_ptr<const framework::updater::Updater> updater,
                                                 framework::updater::Release release,
                                                 std::filesystem::path archive,
                                                 std::shared_ptr<DownloadProgressState> progress) {
  framework::updater::ChunkCallback on_chunk = [progress](std::size_t length,
                                                          std::optional<std::uint64_t> total) {
    // The extra 1 makes an empty chunk count as movement too: a length of 0 adds 1, a length of
    // 1024 adds 1025. This comes before the test for a receiver, so stall detection also works
    // without one.
    progress->counter.fetch_add(static_cast<std::uint64_t>(length) + 1);
    if (!progress->events) return;
    // Started goes out with the first chunk and carries the total known at that moment. A download
    // that fails before its first chunk therefore sends no event.
    if (!progress->started) {
      progress->started = true;
      (*progress->events)(DownloadEvent(DownloadStarted{StartedData{total}}));
    }
    (*progress->events)(DownloadEvent(DownloadProgress{ProgressData{length}}));
  };
  auto work = updater->download(std::move(release), std::move(archive), std::move(on_chunk), nullptr);
  co_return co_await std::move(work);
}

// Cancels the download task if the watch leaves before it ended (its own task was cancelled).
struct CancelUnfinished {
  async::JoinHandle<DownloadOutcome>* handle;
  ~CancelUnfinished() {
    if (handle->valid() && !handle->is_finished()) handle->cancel();
  }
};

// Waits for the download task; stops it and fails with kDownloadStalled when the counter has not
// moved for `stall_limit`.
asio::awaitable<Result<std::uint64_t>> watch_download(
    async::JoinHandle<DownloadOutcome> handle,
    std::shared_ptr<DownloadProgressState> progress, async::Duration stall_limit) {
  // Points at the parameter `handle`, which lives in the coroutine frame longer than this local,
  // so the destructor can still use it when the frame is destroyed in mid-wait.
  CancelUnfinished guard{&handle};
  async::Runtime& runtime = async::runtime_of(co_await asio::this_coro::executor);
  async::Timers& timers = runtime.timers();
  // With a limit of 60 s the counter is looked at every 15 s. If movement is last seen at 15 s,
  // the looks at 30, 45 and 60 s find 15, 30 and 45 s of silence, and the one at 75 s reaches the
  // limit. Since the last chunk may have come just after the look at 0 s, real silence before the
  // stop is roughly 60 to 75 s.
  const async::Duration poll = stall_poll_interval(stall_limit);
  std::uint64_t seen = progress->counter.load();
  async::Duration since = timers.now();
  for (;;) {
    // The race consumes the join, so each round needs a new one. Losing to the nap drops just that
    // join and not the task behind it.
    auto joined = handle.join();
    auto nap = async::sleep(poll);
    auto race = until_idle(std::move(joined), std::move(nap));
    auto winner = co_await std::move(race);
    // The download's own end is handled before the stall test, so a transfer that finishes during
    // the last interval is not reported as stalled.
    if (winner.index() == 0) {
      DownloadOutcome outcome = std::move(std::get<0>(winner));
      if (!outcome.ok()) co_return Err(error_chain(outcome.error()));
      co_return std::move(outcome).value();
    }
    const std::uint64_t now_seen = progress->counter.load();
    if (now_seen != seen) {
      seen = now_seen;
      since = timers.now();
      continue;
    }
    // `since` is the time at which movement was last noticed, not when the chunk arrived, so the
    // measured silence can be shorter than the real one.
    if (timers.now() - since < stall_limit) continue;
    // Cancelling is followed by a join because the next attempt writes to the same temporary file;
    // returning earlier could let two transfers overlap on it.
    handle.cancel();
    // The transfer is torn down once the task has taken the cancellation.
    auto ended = handle.join();
    (void)co_await std::move(ended);
    co_return Err(kDownloadStalled);
  }
}

// Creates the cache directory when it is missing, and keeps it private (mode 0700).
Status prepare_cache_directory(const std::filesystem::path& cache_path) {
  // An empty cache_directory makes the path a bare "pending-update.bin" with no parent. That is
  // refused here, before a directory is created or a byte is fetched.
  if (!cache_path.has_parent_path()) return Err(kInvalidCachePath);
  return files::make_private_directory(cache_path.parent_path());
}

}  // namespace

// ---- release configuration and cache path

Result<std::optional<ReleaseConfiguration>> release_configuration(const UpdaterContext& context) {
  std::optional<framework::updater::Options> options = context.host->updater_options();
  // An empty address is caught before parsing, so it means disabled updates and not a parse error.
  if (!options || options->endpoint.empty()) return std::optional<ReleaseConfiguration>();
  auto endpoint = KESTRO_TRY(url::parse(options->endpoint));
  return std::optional<ReleaseConfiguration>(ReleaseConfiguration{std::move(endpoint), options->public_key});
}

// The name is the same for every release, so at most one finished archive is cached and the
// signature has to tell which release it belongs to.
std::filesystem::path cached_update_path(const UpdaterContext& context) {
  return context.cache_directory / std::string(kCacheFileName);
}

// Swaps the extension, so "pending-update.bin" becomes "pending-update.tmp" in the same directory.
// Staying in that directory is what lets the finished file take its final name by a rename.
std::filesystem::path cached_update_temp_path(const std::filesystem::path& cache_path) {
  std::filesystem::path temp = cache_path;
  temp.replace_extension(kCacheTempExtension);
  return temp;
}

// ---- check and gates

std::string error_chain(const UpdateError& error) {
  // With the message "request failed: timed out" and the causes "timed out" and "dns", the first
  // cause is skipped as already present and the result is "request failed: timed out: dns".
  std::string text = error.message;
  for (const std::string& cause : error.causes) {
    if (cause.empty() || text.find(cause) != std::string::npos) continue;
    text += ": ";
    text += cause;
  }
  return text;
}

// Leaves the slot untouched until the server has answered. The gates rely on this: after an
// unreachable check the slot still holds the release found earlier. Call it with the gate permit
// held, since the slot is read and later replaced in separate steps with waits between them.
asio::awaitable<RefreshOutcome> refresh_update(UpdaterContext context, PendingUpdate* pending) {
  const std::optional<ReleaseConfiguration> config = KESTRO_CO_TRY(release_configuration(context));
  if (!config) co_return UpdateCheckResult(CheckDisabled{});
  std::shared_ptr<const framework::updater::Updater> updater = KESTRO_CO_TRY(build_updater(context, *config));
  const std::filesystem::path path = cached_update_path(context);

  auto check = updater->check();
  auto found = co_await std::move(check);
  // `sending` becomes RefreshError::unreachable, the one kind of failure that the gates may
  // overlook.
  if (!found.ok()) co_return Err(RefreshError(error_chain(found.error()), found.error().sending));

  if (!found->has_value()) {
    // The server offers nothing newer, so a release found earlier is dropped together with its
    // cached archive and any partial download.
    pending->slot.set(std::nullopt);
    auto remove = [cache = path] { remove_cached_update(cache); };
    auto removed = co_await async::run_blocking(std::move(remove));
    (void)removed;
    co_return UpdateCheckResult(CheckUpToDate{});
  }

  Release release{std::move(**found), updater};
  bool downloaded = false;
  const auto state = pending->slot.read();
  // Points into `state`, a local copy of the slot, so it stays valid without the lock.
  const Downloaded* previous = state ? std::get_if<Downloaded>(&*state) : nullptr;
  // A release already known as Downloaded needs just a look for the file, which spares reading and
  // verifying an archive of up to 1 GiB on each check. The signature is compared as well as the
  // version, so an archive republished under the same version does not pass. The contents are
  // verified again before an install.
  if (previous && previous->release.version() == release.version() &&
      previous->release.signature() == release.signature() && regular_file_exists(path)) {
    downloaded = true;
  } else {
    auto inspect = [cache = path, signature = release.signature(), key = config->public_key] {
      return cached_archive_matches(cache, signature, key);
    };
    auto matches = co_await async::run_blocking(std::move(inspect));
    // A read failure returns here, before the slot is replaced, so the earlier state remains.
    downloaded = KESTRO_CO_TRY(std::move(matches));
  }
  // Copied now because `release` is moved into the slot before the reply is built.
  const std::string version = release.version();
  if (downloaded) {
    pending->slot.set(Downloaded{std::move(release)});
  } else {
    pending->slot.set(Available{std::move(release)});
  }
  co_return UpdateCheckResult(CheckAvailable{UpdateMetadata{downloaded, version}});
}

// Available is the state required here: after an unreachable check, a release that is already
// Downloaded does not pass.
Status may_download_after_check(const RefreshOutcome& outcome, const UpdateSlot& slot) {
  return may_proceed_after_check(
      outcome, slot, [](const PendingUpdateState& state) { return std::holds_alternative<Available>(state); },
      kDownloadWithoutCheck);
}

Status may_install_after_check(const RefreshOutcome& outcome, const UpdateSlot& slot) {
  return may_proceed_after_check(
      outcome, slot, [](const PendingUpdateState& state) { return std::holds_alternative<Downloaded>(state); },
      kInstallWithoutCheck);
}

// ---- download

asio::awaitable<std::variant<DownloadOutcome, std::monostate>> until_idle(
    asio::awaitable<DownloadOutcome> download, asio::awaitable<void> sleep) {
  auto first = async::race(std::move(download), std::move(sleep));
  co_return co_await std::move(first);
}

// Takes the release out of the slot and leaves Downloading in its place while the transfer runs.
// Failures after that point go through give_back, which returns the slot to Available so that the
// download can be tried again.
asio::awaitable<Result<std::string>> download_pending_within(UpdaterContext context,
                                                             PendingUpdate* pending,
                                                             std::optional<DownloadEvents> events,
                                                             async::Duration stall_limit) {
  // take() empties the slot, so the early returns for Downloading and Downloaded must put the
  // state back or the release would be lost.
  auto taken = pending->slot.take();
  if (!taken) co_return Err(kNoPendingUpdate);
  if (std::holds_alternative<Downloading>(*taken)) {
    pending->slot.set(std::move(taken));
    co_return Err(kAlreadyDownloading);
  }
  if (const auto* downloaded = std::get_if<Downloaded>(&*taken)) {
    // Copied before `taken` is moved, because `downloaded` points into it.
    std::string version = downloaded->release.version();
    pending->slot.set(std::move(taken));
    co_return version;
  }
  Release release = std::get<Available>(std::move(*taken)).release;
  pending->slot.set(Downloading{});
  // Captures by reference, which holds across the awaits because `release` lives in this
  // coroutine's frame. It copies the release, and must not be called once `release` has been moved
  // into the slot at the end.
  auto give_back = [&](std::string text) -> Result<std::string> {
    pending->slot.set(Available{release});
    return Err(std::move(text));
  };

  const std::filesystem::path path = cached_update_path(context);
  auto prepare = [cache = path] { return prepare_cache_directory(cache); };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared.ok()) co_return give_back(std::move(prepared).error());

  // The archive streams into "pending-update.tmp" and takes the cache file's name once verified.
  auto progress = std::make_shared<DownloadProgressState>();
  // A copy, because `events` is needed once more for the Finished message below.
  progress->events = events;
  async::Runtime& runtime = async::runtime_of(co_await asio::this_coro::executor);
  auto handle = async::spawn_joinable(
      runtime, download_archive(release.updater, release.info, cached_update_temp_path(path), progress));
  auto watch = watch_download(std::move(handle), progress, stall_limit);
  auto downloaded = co_await std::move(watch);
  if (!downloaded.ok()) co_return give_back(std::move(downloaded).error());

  // Reached only after the download task has ended successfully, so nothing is still writing the
  // temporary file when it is renamed.
  auto place = [cache = path] { return place_cached_update(cache); };
  auto placed = co_await async::run_blocking(std::move(place));
  if (!placed.ok()) co_return give_back(std::move(placed).error());

  // Sent after the rename, so a receiver that sees Finished can count on the archive being under
  // its final name.
  if (events) (*events)(DownloadEvent(DownloadFinished{}));
  std::string version = release.version();
  pending->slot.set(Downloaded{std::move(release)});
  co_return version;
}

asio::awaitable<Result<std::string>> download_pending(UpdaterContext context,
                                                      PendingUpdate* pending,
                                                      std::optional<DownloadEvents> events) {
  auto work = download_pending_within(std::move(context), pending, std::move(events), kStallLimit);
  co_return co_await std::move(work);
}

// ---- cache file and verification

Status place_cached_update(const std::filesystem::path& cache_path) {
  if (!cache_path.has_parent_path()) return Err(kInvalidCachePath);
  const std::filesystem::path temp = cached_update_temp_path(cache_path);
  Status moved = files::move_file(temp, cache_path);
  // `moved` already holds its error, so the outcome of the clean-up cannot change what is
  // returned.
  if (!moved.ok()) {
    ::unlink(temp.c_str());
    return moved;
  }
  files::sync_directory(cache_path.parent_path());
  return {};
}

void remove_cached_update(const std::filesystem::path& cache_path) {
  for (const std::filesystem::path& file : {cache_path, cached_update_temp_path(cache_path)}) {
    // ENOENT is expected: the check calls this on every "up to date" answer, whether or not
    // something was cached.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      telemetry::log_error(std::string(kRemoveFailed) + file.string() + ": " + last_os_error());
    }
  }
}

// Returns the very bytes that were verified. Callers should go on with these and not open the file
// again, so that a change to the file after the read cannot affect what gets installed.
Result<ArchiveBytes> read_verified_update(const std::filesystem::path& cache_path,
                                          std::string_view signature, std::string_view public_key) {
  auto bytes = read_file(cache_path);
  if (!bytes.ok()) return Err(std::move(bytes).error().message);
  KESTRO_TRY(verify_cached_update(*bytes, signature, public_key));
  return std::move(bytes).value();
}

// Both the check and the install come through here, so a cached file is judged by the same rule at
// both points.
Status verify_cached_update(std::span<const std::uint8_t> bytes, std::string_view signature,
                            std::string_view public_key) {
  return framework::updater::verify_signature(bytes, signature, public_key);
}

// ---- the commands

namespace {

// The cached archive once its signature verifies, with the verdict on the version it carries.
struct VerifiedArchive {
  // Shared so that the install closure holds a pointer and copying it does not copy the archive.
  std::shared_ptr<const ArchiveBytes> bytes;
  // Kept apart from a read or signature failure, which is the error of the surrounding Result: a
  // refused version also removes the cached file, and those failures do not.
  Result<void, VersionError> version;
};

// How each update command begins: the pending update, its gate permit (held until the reply) and
// the outcome of a check made while holding it.
struct CheckedStart {
  // Not owning. The command's own `context` keeps the object alive, so that context must outlast
  // this record and its permit.
  PendingUpdate* pending;
  async::SemaphorePermit permit;
  RefreshOutcome outcome;
};

// Fails only when there is no state object. A failed check travels inside `outcome`, so that each
// command can decide what it means: check_for_update returns it as an error, the other two hand it
// to their gate.
asio::awaitable<Result<CheckedStart>> start_with_check(UpdaterContext context) {
  PendingUpdate* pending = context.pending.get();
  if (pending == nullptr) co_return Err(kNotConfigured);
  auto acquire = pending->gate.acquire();
  // Acquired before the check, so that no other command can change the slot between the check's
  // answer and the work based on it.
  async::SemaphorePermit permit = co_await std::move(acquire);
  auto check = refresh_update(context, pending);
  RefreshOutcome outcome = co_await std::move(check);
  co_return CheckedStart{pending, std::move(permit), std::move(outcome)};
}

}  // namespace

asio::awaitable<Result<UpdateCheckResult>> check_for_update(UpdaterContext context) {
  auto starting = start_with_check(context);
  auto started = co_await std::move(starting);
  // `start` owns the permit, so the gate stays closed until this coroutine's locals are destroyed.
  // The other two commands depend on the same lifetime.
  CheckedStart start = KESTRO_CO_TRY(std::move(started));
  if (!start.outcome.ok()) co_return Err(std::move(start.outcome).error().message);
  co_return std::move(start.outcome).value();
}

asio::awaitable<Result<std::string>> download_update_to(UpdaterContext context,
                                                        std::optional<DownloadEvents> events) {
  auto starting = start_with_check(context);
  auto started = co_await std::move(starting);
  CheckedStart start = KESTRO_CO_TRY(std::move(started));
  // An "up to date" answer passes this gate too; download_pending then finds the slot emptied and
  // answers kNoPendingUpdate.
  KESTRO_CO_TRY(may_download_after_check(start.outcome, start.pending->slot));
  auto download = download_pending(context, start.pending, std::move(events));
  co_return co_await std::move(download);
}

asio::awaitable<Result<std::string>> download_update(UpdaterContext context,
                                                     framework::ChannelSender on_event) {
  // Called from the download task for Started and Progress and from the command itself for
  // Finished. The result of sending is dropped, so a receiver that has gone away does not stop the
  // download.
  DownloadEvents events = [on_event](const DownloadEvent& event) { (void)on_event.send(json::to_value(event)); };
  auto work = download_update_to(std::move(context), std::move(events));
  co_return co_await std::move(work);
}

asio::awaitable<Status> restart_to_update(UpdaterContext context) {
  auto starting = start_with_check(context);
  auto started = co_await std::move(starting);
  CheckedStart start = KESTRO_CO_TRY(std::move(started));
  PendingUpdate* pending = start.pending;
  KESTRO_CO_TRY(may_install_after_check(start.outcome, pending->slot));
  // If the check has just found a release that is not cached, this downloads it first, without
  // progress events. If the archive is already there it returns at once.
  auto download = download_pending(context, pending, std::nullopt);
  auto downloaded = co_await std::move(download);
  KESTRO_CO_TRY(std::move(downloaded));

  auto taken = pending->slot.take();
  if (!taken) co_return Err(kNoPendingUpdate);
  if (!std::holds_alternative<Downloaded>(*taken)) {
    pending->slot.set(std::move(taken));
    co_return Err(kNotDownloaded);
  }
  Release release = std::get<Downloaded>(std::move(*taken)).release;

  // Failures here drop the release: the next check finds it again.
  const std::filesystem::path path = cached_update_path(context);
  std::optional<ReleaseConfiguration> config = KESTRO_CO_TRY(release_configuration(context));
  if (!config) {
    // The release goes back as Available, not Downloaded, so another attempt has to pass through a
    // check or a download first.
    pending->slot.set(Available{std::move(release)});
    co_return Err(kNotConfigured);
  }

  // Owns copies of what it needs, because it runs through run_blocking while this coroutine is
  // suspended. The signature is checked before the version, so the version is read from verified
  // bytes.
  auto verify = [cache = path, signature = release.signature(), key = config->public_key,
                 version = release.version(), running = release.info.current_version]()
      -> Result<VerifiedArchive> {
    auto bytes = KESTRO_TRY(read_verified_update(cache, signature, key));
    Result<void, VersionError> verdict = verify_archive_version(bytes, version, running);
    return VerifiedArchive{std::make_shared<const ArchiveBytes>(std::move(bytes)), std::move(verdict)};
  };
  auto archive = co_await async::run_blocking(std::move(verify));
  if (!archive.ok()) {
    // The cached file could not be read or did not verify. As Available, the release can be
    // downloaded again, and that download replaces the file.
    pending->slot.set(Available{std::move(release)});
    co_return Err(std::move(archive).error());
  }
  if (!archive->version.ok()) {
    // A refused version (kMismatch, kNotNewer or kAmbiguous) comes back with every download of
    // this release: the cached archive goes.
    std::string text = std::move(archive->version).error().message;
    telemetry::report(kReportOperation, kVersionRejected, json::Value{{"error", text}});
    // Were the file left in place, the next check would find that its signature verifies and mark
    // the release Downloaded again, leading straight back to this refusal.
    auto remove = [cache = path] { remove_cached_update(cache); };
    auto removed = co_await async::run_blocking(std::move(remove));
    (void)removed;
    pending->slot.set(Available{std::move(release)});
    co_return Err(std::move(text));
  }

  auto install = [updater = release.updater, bytes = archive->bytes] { return updater->install(*bytes); };
  auto installing = co_await async::run_blocking(std::move(install));
  if (!installing.ok()) {
    std::string text = error_chain(installing.error());
    // The archive itself passed both checks and is still cached, so the release stays Downloaded
    // and another attempt can install without downloading.
    pending->slot.set(Downloaded{std::move(release)});
    co_return Err(std::move(text));
  }
  const std::filesystem::path executable = std::move(installing).value();
  // Must finish before the restart, which ends the application: the installed archive is removed,
  // the telemetry session closed and pending telemetry flushed. The slot stays empty from here on.
  auto finish = [cache = path] {
    remove_cached_update(cache);
    telemetry::production::end_session();
    (void)telemetry::flush();
  };
  auto finished = co_await async::run_blocking(std::move(finish));
  (void)finished;
  context.host->restart(*release.updater, executable);
  co_return Status{};
}

// The handlers copy the context, but its pointers are shared, so the three commands work on one
// slot and queue at one gate.
std::vector<app::Command> commands(UpdaterContext context) {
  return {
      app::task("check_for_update", [context] { return check_for_update(context); }),
      app::task(
          "download_update", [context](framework::ChannelSender on_event) { return download_update(context, std::move(on_event)); },
          app::channel("onEvent")),
      app::task("restart_to_update", [context] { return restart_to_update(context); }),
  };
}

}  // namespace kestro::updater
