// The diagnostics record of each Listen session: kept in memory while the session runs, rewritten
// on every meaningful status change into the account's queue folder
// (<data>/cloud-actions/<owner>/telemetry/<session id>.json) and sent from there to the platform's
// "session-telemetry". The record holds no free text: failures become upper-case diagnostic codes
// from the platform's fixed vocabulary, since raw messages can quote what was said.
//
// Failures stay here: the caller's status change goes on, and the two fixed lines on standard
// error say what happened (never the error itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/core/thread_annotations.h"
#include "base/core/thread_mutex.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace kestro::platform {
class PlatformStore;
}

namespace kestro::voice {

inline constexpr std::string_view kCouldNotQueue = "Session diagnostics could not be queued";
inline constexpr std::string_view kQueuedForRetry = "Session diagnostics queued for retry";
// A local failure of the registry or the queue folder; never shown.
inline constexpr std::string_view kTelemetryUnavailable = "TELEMETRY_UNAVAILABLE";
inline constexpr std::string_view kClientError = "CLIENT_ERROR";
inline constexpr std::string_view kInvalidBody = "INVALID_BODY";
inline constexpr std::string_view kSessionTelemetryPath = "session-telemetry";
inline constexpr std::string_view kTelemetryFolder = "telemetry";
inline constexpr std::string_view kPhaseBreadcrumb = "voice.phase";
inline constexpr std::string_view kVoiceOperation = "voice";
// The record's `platform`: one of the values the platform accepts there.
inline constexpr std::string_view kTelemetryPlatform = "linux";
inline constexpr std::uint64_t kQueueFileLimit = 64ull * 1024 * 1024;
// Without a change of phase or code, an update at most this many whole seconds after the last
// recorded one is not recorded.
inline constexpr std::chrono::seconds kRepeatWindow{29};

// The code a raw error is counted and reported under; always one of the accepted codes.
std::string diagnostic_code(std::string_view error);
// The code of one of the system's own English failure messages.
std::optional<std::string> known_failure(std::string_view text);
// A failure that is part of normal use and never reported.
bool expected_outcome(std::string_view text);
// `code` when the platform knows it, else CLIENT_ERROR.
std::string accepted_by_platform(std::string_view code);
// The data of an error report: sessionId, phase, the raw text as `detail` (first 300 characters)
// only when it is one of the system's own messages, and for AUDIO_CAPTURE_OVERRUN the members of
// `peak_load`.
json::Value report_data(std::string_view session_id, std::string_view phase, std::string_view code,
                        std::string_view error, const json::Value& peak_load);

struct SessionTelemetryOptions {
  // The application data directory; none: nothing can be queued.
  std::optional<std::filesystem::path> data_directory;
  // The platform store, or null before setup made it.
  std::function<std::shared_ptr<platform::PlatformStore>()> platform;
  // The speech pipeline's peak load ({maxBacklogMs, busyPercent, maxBatchSteps}); none: no keys.
  std::function<json::Value()> peak_load;
  // Where the fixed lines go (standard error by default).
  std::function<void(std::string_view line)> print_line;
  std::string app_version;
  const time::Clock* clock = &time::system_clock();
  async::Runtime* runtime = nullptr;  // required; outlives the object
};

class SessionTelemetry {
 public:
  explicit SessionTelemetry(SessionTelemetryOptions options);
  ~SessionTelemetry();
  SessionTelemetry(const SessionTelemetry&) = delete;
  SessionTelemetry& operator=(const SessionTelemetry&) = delete;

  // Registers the session's record (phase "connecting", `mode` as the context mode's written
  // form, kind "listen" or "listen_demo") and records it once.
  void start(const std::string& session_id, const codec::Uuid& owner, std::string_view mode, bool demo);

  // Records a status change of a running session: revision + 1, the phase, the times, and a new
  // failure's code counted (and reported unless expected). A repeat of the last phase and code
  // within kRepeatWindow is not recorded unless `final`; a final update removes the session. Each
  // recorded update rewrites the queue file and sends the owner's queue.
  void update(const std::string& session_id, std::string_view phase, const std::optional<std::string>& error,
              bool final);

  // The queue file of a session.
  std::optional<std::filesystem::path> queue_file(const codec::Uuid& owner, std::string_view session_id) const;

  // Sends the owner's queued records, one send at a time; the error that ended it. (update starts
  // one in the background after each recorded change.)
  asio::awaitable<Status> send_queue(codec::Uuid owner);

  // Ends the sends in flight and starts no more. Not from an asynchronous worker.
  bool stop(std::chrono::milliseconds limit);

  // Marks the registry unusable, as a fault inside it does.
  void break_registry_for_test();

 private:
  struct Active {
    json::Value record;
    std::optional<std::string> last_code;
    codec::Uuid owner;
  };

  std::optional<std::filesystem::path> folder(const codec::Uuid& owner) const;
  void print(std::string_view line) const;
  // The body of update under the registry lock; false when the record could not be written.
  bool record_update(const std::string& session_id, std::string_view phase, const std::optional<std::string>& error,
                     bool final, std::optional<codec::Uuid>& send_for) KESTRO_REQUIRES(active_mutex_);
  asio::awaitable<Status> send_files(codec::Uuid owner);
  asio::awaitable<void> send_in_background(codec::Uuid owner);

  SessionTelemetryOptions options_;
  // Held across a queue file's rewrite.
  ThreadMutex active_mutex_;
  bool broken_ KESTRO_GUARDED_BY(active_mutex_) = false;
  std::map<std::string, Active> active_ KESTRO_GUARDED_BY(active_mutex_);
  async::Mutex<> flush_;  // one send at a time
  async::TaskScope scope_;
};

}  // namespace kestro::voice
