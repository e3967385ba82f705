/*
 * Keeps a JSON record for each running session, writes it to the owner's queue folder and posts
 * the queued files to the platform. start creates the record and update changes it under
 * `active_mutex_`; a change that reaches the disk starts a background send for that owner.
 * send_queue runs one send at a time under `flush_`, and send_files takes `active_mutex_` for
 * short steps between requests, never across one. The files are the queue itself: a file is
 * deleted once its record is accepted and was not rewritten meanwhile. The tables at the top turn
 * error texts into codes the platform takes.
 */
#include "src/voice/session/telemetry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/core/whole_file.h"
#include "base/text/utf8.h"
#include "base/time/rfc3339.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/account/tokens.h"
#include "src/names/names.h"
#include "src/storage/notes_storage.h"
#include "src/telemetry/reporting.h"
#include "src/voice/audio/audio_errors.h"

namespace kestro::voice {

namespace {

// The platform's diagnostic codes, each in single quotes.
constexpr std::string_view kAcceptedCodes =
    "'LISTEN_ALREADY_ACTIVE','LISTEN_SYSTEM_SLEEP','TRANSCRIPTION_OVERRUN','AUDIO_CAPTURE_OVERRUN',"
    "'LISTEN_RECOVERY_STORAGE_ERROR','PROVIDER_UNAVAILABLE','PROVIDER_TIMEOUT','PROVIDER_NETWORK_ERROR',"
    "'PROVIDER_AUTH_ERROR','INVALID_LEASE','NETWORK_UNAVAILABLE','LISTEN_LEASE_REQUIRED','CREDITS_EXHAUSTED',"
    "'PROVIDER_ERROR','PROVIDER_RATE_LIMITED','INVALID_AI_RESULT','INPUT_TOO_LARGE','OUTPUT_TOO_LARGE',"
    "'ACTION_CANCELLED','ACTION_INTERRUPTED','RESULT_EXPIRED','CLOUD_ACTION_PENDING','ACTION_SLOT_BUSY',"
    "'RATE_LIMITED','TRANSCRIPT_NOT_CONFIRMED','QUESTION_NOT_AVAILABLE','TRANSCRIPT_REQUIRED',"
    "'INVALID_PLATFORM_RESPONSE','INVALID_PLATFORM_STREAM','AUTH_REQUIRED','ACCOUNT_CHANGED',"
    "'LOCAL_TRANSCRIPT_STORAGE_FULL','ACTION_STORAGE_UNAVAILABLE','DEMO_EXHAUSTED','DEMO_INPUT_LIMIT',"
    "'DEMO_RETRY_LIMIT','SERVICE_UNAVAILABLE','ROUTE_NOT_CONFIGURED','ACTION_QUEUE_FULL','INVALID_SEQUENCE',"
    "'SEQUENCE_CONFLICT','AUDIO_DEVICE_CHANGING','AUDIO_CAPTURE_FAILED','AUDIO_CAPTURE_STOPPED',"
    "'TRANSCRIPTION_PIPELINE_FAILED','SPEECH_DETECTOR_MISSING','TRANSCRIPT_STORAGE_FAILED',"
    "'PLATFORM_UNAVAILABLE','PLATFORM_ERROR','DATABASE_ERROR','INTERNAL_ERROR',"
    "'LISTEN_CREDIT_BALANCE_TOO_LOW','DAILY_USAGE_LIMIT','TRANSCRIPTION_IN_PROGRESS','SYSTEM_AUDIO_SILENT',"
    "'CLIENT_ERROR'";

// diagnostic_code returns these without a look at kAcceptedCodes, so a code added here has to
// stand there too; the present ones all do.
constexpr std::array<std::string_view, 42> kPassedThrough = {
    "RATE_LIMITED", "INVALID_LEASE", "AUTH_REQUIRED", "PROVIDER_ERROR", "RESULT_EXPIRED", "DEMO_EXHAUSTED",
    "INPUT_TOO_LARGE", "ACCOUNT_CHANGED", "PROVIDER_TIMEOUT", "OUTPUT_TOO_LARGE", "ACTION_CANCELLED",
    "ACTION_SLOT_BUSY", "DEMO_INPUT_LIMIT", "DEMO_RETRY_LIMIT", "INVALID_SEQUENCE", "CREDITS_EXHAUSTED",
    "INVALID_AI_RESULT", "ACTION_QUEUE_FULL", "SEQUENCE_CONFLICT", "ACTION_INTERRUPTED", "LISTEN_SYSTEM_SLEEP",
    "PROVIDER_AUTH_ERROR", "NETWORK_UNAVAILABLE", "TRANSCRIPT_REQUIRED", "SERVICE_UNAVAILABLE",
    "PROVIDER_UNAVAILABLE", "CLOUD_ACTION_PENDING", "ROUTE_NOT_CONFIGURED", "LISTEN_ALREADY_ACTIVE",
    "TRANSCRIPTION_OVERRUN", "AUDIO_CAPTURE_OVERRUN", "LISTEN_LEASE_REQUIRED", "PROVIDER_RATE_LIMITED",
    "PROVIDER_NETWORK_ERROR", "QUESTION_NOT_AVAILABLE", "INVALID_PLATFORM_STREAM", "TRANSCRIPT_NOT_CONFIRMED",
    "INVALID_PLATFORM_RESPONSE", "ACTION_STORAGE_UNAVAILABLE", "LISTEN_RECOVERY_STORAGE_ERROR",
    "LISTEN_CREDIT_BALANCE_TOO_LOW", "LOCAL_TRANSCRIPT_STORAGE_FULL"};

// All seven are accepted at present. One taken out of kAcceptedCodes would come back as
// kClientError with no change here.
constexpr std::array<std::string_view, 7> kCheckedWithPlatform = {
    "PLATFORM_ERROR",      "DATABASE_ERROR",       "INTERNAL_ERROR",           "DAILY_USAGE_LIMIT",
    "SYSTEM_AUDIO_SILENT", "PLATFORM_UNAVAILABLE", "TRANSCRIPTION_IN_PROGRESS"};

// Both are reported as AUDIO_CAPTURE_FAILED; report_data keeps the original in "detail", so they
// can still be told apart.
constexpr std::array<std::string_view, 2> kCaptureFailureCodes = {"AUDIO_OUTPUT_UNAVAILABLE",
                                                                  "AUDIO_CAPTURE_INTERRUPTED"};

constexpr std::array<std::string_view, 10> kExpectedOutcomes = {
    "DEMO_EXHAUSTED",      "DEMO_INPUT_LIMIT",    "ACTION_CANCELLED",      "CREDITS_EXHAUSTED",
    "DAILY_USAGE_LIMIT",   "REGION_UNAVAILABLE",  "LISTEN_SYSTEM_SLEEP",   "NETWORK_UNAVAILABLE",
    "AUDIO_DEVICE_CHANGING", "LISTEN_CREDIT_BALANCE_TOO_LOW"};

// Matched as beginnings, so the varying rest of a message does not matter. The declared size must
// equal the number of entries: a larger one would leave empty entries, and every text starts with
// an empty one.
constexpr std::array<std::string_view, 19> kCaptureFailedStarts = {
    "Creating the system audio tap", "Creating the audio capture device", "Reading the system audio format",
    "Starting the audio callback", "Starting system audio capture", "The selected output device uses",
    "Could not observe the", "Could not create the system audio tap", "Could not read the aggregate",
    "Could not request system audio access", "Could not start audio capture",
    "Could not start system audio capture", "Voice Assistant requires macOS",
    "System audio reported an invalid sample rate", "Unsupported Windows audio format",
    "Unsupported system audio sample rate", "Windows audio reported an invalid packet", "Device disconnected",
    "Audio reconnect delay exceeds"};

// The words this system's capture failures are shown in.
constexpr std::array<std::string_view, 4> kCaptureFailedWords = {audio_errors::kNoAudioServer,
                                                                 audio_errors::kNoDefaultOutput,
                                                                 audio_errors::kMonitorGone,
                                                                 audio_errors::kCaptureNotOpened};

constexpr std::array<std::string_view, 3> kCaptureStoppedStarts = {
    "System audio capture stopped unexpectedly", "Audio capture failed without an error description",
    "Audio capture stopped during startup"};

constexpr std::array<std::string_view, 4> kPipelineStarts = {
    "Cloud transcription stopped unexpectedly", "Cloud transcription worker panicked",
    "Speech workers were still active at exit", "Could not start cloud transcription"};

constexpr std::array<std::string_view, 7> kKeptPhases = {"error",     "ended",     "paused",    "listening",
                                                         "detecting", "answering", "connecting"};

// Codes after which a send stops: the platform or the network is not there, or the account is not
// the queue's. Any other refusal concerns the one record.
constexpr std::array<std::string_view, 8> kSendEnding = {
    "NETWORK_UNAVAILABLE", "PLATFORM_UNAVAILABLE", "RATE_LIMITED",   "SERVICE_UNAVAILABLE",
    "DATABASE_ERROR",      "INTERNAL_ERROR",       "AUTH_REQUIRED", "ACCOUNT_CHANGED"};

constexpr std::size_t kDetailLength = 300;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& starts) {
  return std::any_of(starts.begin(), starts.end(), [text](std::string_view start) { return text.starts_with(start); });
}

// A phase not in the list, such as "idle", is recorded as "connecting".
std::string normalized_phase(std::string_view phase) {
  return std::string(listed(kKeptPhases, phase) ? phase : "connecting");
}

std::optional<time::Timestamp> read_time(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = time::parse_rfc3339(value.get<std::string>());
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

std::optional<std::string> read_bytes(const std::filesystem::path& path, int* code) {
  auto read = read_whole_file(path, kQueueFileLimit);
  if (!read.ok()) {
    *code = read.error().code;
    // -1 cannot be mistaken for ENOENT, so a file that is there but refused is not skipped as
    // missing.
    if (read.error().refused()) *code = -1;
    return std::nullopt;
  }
  return std::move(read).value();
}

}  // namespace

std::string accepted_by_platform(std::string_view code) {
  // The quotes make the search match whole codes: a bare TIMEOUT would be found inside
  // PROVIDER_TIMEOUT, but 'TIMEOUT' with its quotes is not in the list.
  const std::string quoted = "'" + std::string(code) + "'";
  return kAcceptedCodes.find(quoted) != std::string_view::npos ? std::string(code) : std::string(kClientError);
}

// The tests run in order and the first match decides. None means the text is not recognised, which
// report_data also uses to keep it out of the report.
std::optional<std::string> known_failure(std::string_view text) {
  if (text.starts_with("Audio paused; waiting for the audio device")) return "AUDIO_DEVICE_CHANGING";
  if (text.starts_with("Audio device changed")) return "AUDIO_DEVICE_CHANGING";
  if (text.starts_with("Audio capture cannot keep up")) return "AUDIO_CAPTURE_OVERRUN";
  if (starts_with_any(text, kCaptureFailedStarts) || starts_with_any(text, kCaptureFailedWords)) {
    return "AUDIO_CAPTURE_FAILED";
  }
  // Found anywhere in the text, and ahead of the tests below: "Audio capture stopped during
  // startup (0x8" gives AUDIO_CAPTURE_FAILED, not AUDIO_CAPTURE_STOPPED.
  if (text.find("(0x8") != std::string_view::npos) return "AUDIO_CAPTURE_FAILED";
  if (starts_with_any(text, kCaptureStoppedStarts)) return "AUDIO_CAPTURE_STOPPED";
  if (starts_with_any(text, kPipelineStarts)) return "TRANSCRIPTION_PIPELINE_FAILED";
  if (text.find("speech detector") != std::string_view::npos) return "SPEECH_DETECTOR_MISSING";
  if (text == "Local transcript was not initialized") return "TRANSCRIPT_STORAGE_FAILED";
  return std::nullopt;
}

// Codes are tried before texts. "RATE_LIMITED" comes back unchanged, "AUDIO_OUTPUT_UNAVAILABLE"
// becomes AUDIO_CAPTURE_FAILED, "Device disconnected: tap" is recognised by its beginning and
// gives the same, and a text that matches nothing ends as kClientError.
std::string diagnostic_code(std::string_view error) {
  if (listed(kPassedThrough, error)) return std::string(error);
  if (listed(kCheckedWithPlatform, error)) return accepted_by_platform(error);
  if (listed(kCaptureFailureCodes, error)) return "AUDIO_CAPTURE_FAILED";
  return known_failure(error).value_or(std::string(kClientError));
}

bool expected_outcome(std::string_view text) { return listed(kExpectedOutcomes, text); }

json::Value report_data(std::string_view session_id, std::string_view phase, std::string_view code,
                        std::string_view error, const json::Value& peak_load) {
  json::Value data{{"sessionId", session_id}, {"phase", phase}};
  // The error text goes out only when it is recognised. A text that fell through to kClientError
  // is reported by its code alone.
  if (listed(kCaptureFailureCodes, error) || known_failure(error)) {
    data["detail"] = std::string(text::truncate_scalars(error, kDetailLength));
  }
  if (code == "AUDIO_CAPTURE_OVERRUN" && peak_load.is_object()) {
    for (const auto& [key, value] : peak_load.items()) data[key] = value;
  }
  return data;
}

SessionTelemetry::SessionTelemetry(SessionTelemetryOptions options)
    : options_(std::move(options)), scope_(*options_.runtime, "session-telemetry") {}

SessionTelemetry::~SessionTelemetry() = default;

// Once this has begun, update still writes the queue files but starts no send.
bool SessionTelemetry::stop(std::chrono::milliseconds limit) { return scope_.close(limit); }

// Sets the same flag as an exception in record_update: from then on update prints kCouldNotQueue,
// and send_files deletes nothing. No method here clears it.
void SessionTelemetry::break_registry_for_test() {
  ThreadLock lock(active_mutex_);
  broken_ = true;
}

void SessionTelemetry::print(std::string_view line) const {
  if (options_.print_line) {
    options_.print_line(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::filesystem::path> SessionTelemetry::folder(const codec::Uuid& owner) const {
  if (!options_.data_directory) return std::nullopt;
  // One folder for each owner, so a send for one account lists none of another's records.
  return *options_.data_directory / names::kCloudActionsFolder / owner.to_string() / kTelemetryFolder;
}

std::optional<std::filesystem::path> SessionTelemetry::queue_file(const codec::Uuid& owner,
                                                                  std::string_view session_id) const {
  auto where = folder(owner);
  if (!where) return std::nullopt;
  return *where / (std::string(session_id) + ".json");
}

void SessionTelemetry::start(const std::string& session_id, const codec::Uuid& owner, std::string_view mode,
                             bool demo) {
  const std::string now = time::format_rfc3339_millis(options_.clock->wall());
  // Revision 0 marks a record that has not been written. Without it the update below would look
  // like a repeat, as the phase is "connecting" already and no error is set.
  json::Value record{{"id", session_id},
                     {"revision", 0},
                     {"started_at", now},
                     {"updated_at", now},
                     {"ended_at", nullptr},
                     {"duration_ms", 0},
                     {"mode", mode},
                     {"kind", demo ? "listen_demo" : "listen"},
                     {"processing", "cloud"},
                     {"platform", kTelemetryPlatform},
                     {"app_version", options_.app_version},
                     {"phase", "connecting"},
                     {"error_counts", json::Value::object()}};
  {
    ThreadLock lock(active_mutex_);
    // An entry of the same id is replaced. The lock has to be released before update, which takes
    // it itself.
    if (!broken_) active_.insert_or_assign(session_id, Active{std::move(record), std::nullopt, owner});
  }
  update(session_id, "connecting", std::nullopt, false);
}

void SessionTelemetry::update(const std::string& session_id, std::string_view phase,
                              const std::optional<std::string>& error, bool final) {
  // Filled only after a successful write. It carries the owner out of the lock, so the send is
  // started without holding it.
  std::optional<codec::Uuid> send_for;
  bool written = false;
  {
    ThreadLock lock(active_mutex_);
    if (broken_) {
      written = false;
    } else {
      try {
        written = record_update(session_id, phase, error, final, send_for);
      } catch (...) {
        // Half-way through a change of the registry: it can no longer be trusted.
        broken_ = true;
        written = false;
      }
    }
  }
  if (!written) {
    print(kCouldNotQueue);
    return;
  }
  if (!send_for) return;
  // Refused once stop() has begun: what is not sent stays queued on disk for the next send.
  scope_.spawn_unless_closing(send_in_background(*send_for));
}

asio::awaitable<void> SessionTelemetry::send_in_background(codec::Uuid owner) {
  auto sending = send_queue(owner);
  Status sent = co_await std::move(sending);
  (void)sent;
}

// Needs `active_mutex_` held. False means the record did not reach the disk; the changes made so
// far stay in memory, so a later update writes them too, and a failed final update leaves the
// entry in place.
bool SessionTelemetry::record_update(const std::string& session_id, std::string_view phase,
                                     const std::optional<std::string>& error, bool final,
                                     std::optional<codec::Uuid>& send_for) {
  auto found = active_.find(session_id);
  if (found == active_.end()) return true;  // never started, or already finished: nothing to do
  Active& active = found->second;
  json::Value& record = active.record;

  std::optional<std::string> code;
  if (error) code = diagnostic_code(*error);
  const std::string normalized = normalized_phase(phase);
  const time::WallTime wall = options_.clock->wall();
  const time::Timestamp now = time::Timestamp::from_wall(wall);

  const json::Value& revision = record["revision"];
  const bool recorded_before = revision.is_number_integer() && revision.get<std::int64_t>() > 0;
  // An update with the same phase and code soon after the last recorded one is dropped, unless it
  // is final. Dropped ones leave updated_at alone, so a steady repeat is still written once the
  // window is over.
  if (!final && recorded_before && record["phase"] == normalized && code == active.last_code) {
    if (auto updated = read_time(record["updated_at"])) {
      const std::int64_t since_ms = now.unix_ms() - updated->unix_ms();
      // Whole seconds, rounded toward zero: 5999 ms counts as 5. A clock set back gives a negative
      // difference, which counts as a repeat too.
      if (since_ms / 1000 <= kRepeatWindow.count()) return true;
    }
  }

  // Only a change of code is counted. RATE_LIMITED twice in a row counts 1; after an update
  // without an error, the next RATE_LIMITED makes it 2.
  if (code && code != active.last_code) {
    // Both forms are tested, because either may be the one listed: "REGION_UNAVAILABLE" has become
    // kClientError as a code, while "Audio device changed" is expected only by its code
    // AUDIO_DEVICE_CHANGING.
    if (!expected_outcome(*error) && !expected_outcome(*code)) {
      const json::Value peak = (*code == "AUDIO_CAPTURE_OVERRUN" && options_.peak_load) ? options_.peak_load()
                                                                                          : json::Value::object();
      telemetry::report(kVoiceOperation, *code, report_data(session_id, normalized, *code, *error, peak));
    }
    json::Value& counts = record["error_counts"];
    if (!counts.is_object()) counts = json::Value::object();
    const json::Value& count = counts[*code];
    counts[*code] = (count.is_number_unsigned() ? count.get<std::uint64_t>() : 0) + 1;
  }

  telemetry::record(kPhaseBreadcrumb,
                    json::Value{{"sessionId", session_id},
                                {"phase", normalized},
                                {"errorCode", code ? json::Value(*code) : json::Value(nullptr)},
                                {"ended", final}});
  active.last_code = code;

  // Anything but an unsigned number counts as 0, so the first update writes revision 1 and the
  // next 2.
  const std::uint64_t next =
      (revision.is_number_unsigned() ? revision.get<std::uint64_t>() : std::uint64_t{0}) + 1;
  record["revision"] = next;
  record["phase"] = normalized;
  record["updated_at"] = time::format_rfc3339_millis(wall);
  // The times are read back from the record, so the duration agrees with the stamps as written in
  // milliseconds.
  const auto started = read_time(record["started_at"]);
  const auto updated = read_time(record["updated_at"]);
  if (!started || !updated) return false;
  // A clock set back between the two would give a negative duration: started at 10.000 s and
  // updated at 9.500 s makes -500 ms, stored as 0.
  record["duration_ms"] = std::max<std::int64_t>(0, updated->unix_ms() - started->unix_ms());
  if (final) record["ended_at"] = record["updated_at"];

  auto file = queue_file(active.owner, session_id);
  if (!file) return false;
  auto written = storage::write_limited(*file, record, kQueueFileLimit, true);
  if (!written.ok()) return false;
  send_for = active.owner;
  // Comes last, because `active` and `record` refer into the entry. After this, updates for the
  // session do nothing.
  if (final) active_.erase(found);
  return true;
}

asio::awaitable<Status> SessionTelemetry::send_queue(codec::Uuid owner) {
  auto locking = flush_.lock();
  // Held until this coroutine returns, so that no two sends post or delete the same file at once.
  auto flushing = co_await std::move(locking);
  auto sending = send_files(owner);
  Status sent = co_await std::move(sending);
  if (!sent.ok()) print(kQueuedForRetry);
  co_return sent;
}

asio::awaitable<Status> SessionTelemetry::send_files(codec::Uuid owner) {
  std::shared_ptr<platform::PlatformStore> store = options_.platform ? options_.platform() : nullptr;
  if (!store) co_return Err(std::string(platform::kPlatformNotConfigured));
  // Sign-in and sign-out wait until the send is over.
  auto holding = store->gate().work();
  auto work = co_await std::move(holding);
  auto making = platform::transport(store);
  auto made = co_await std::move(making);
  platform::PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  const auto sub = platform::token_claim(transport.access_token, "sub");
  std::optional<codec::Uuid> subject;
  if (sub) {
    auto id = codec::Uuid::parse(*sub);
    if (id.ok()) subject = *id;
  }
  if (!subject) co_return Err(std::string(platform::kAuthRequired));
  // The token belongs to the account signed in now. Records queued by another owner are not sent
  // under it and stay on disk.
  if (*subject != owner) co_return Err(std::string(platform::kAccountChanged));

  const auto where = folder(owner);
  if (!where) co_return Err(std::string(kTelemetryUnavailable));
  std::vector<std::filesystem::path> queued;
  std::error_code listing;
  for (std::filesystem::directory_iterator it(*where, listing), end; !listing && it != end; it.increment(listing)) {
    if (it->path().extension() == ".json") queued.push_back(it->path());
  }
  if (listing) co_return Err(std::string(kTelemetryUnavailable));
  // Directory order is unspecified; sorting by path makes the order of sending repeatable.
  std::sort(queued.begin(), queued.end());

  // A record that is not there any more or cannot be read is set aside; a record the platform
  // refuses as malformed likewise. Neither holds back the records after it.
  Status outcome;
  for (const auto& file : queued) {
    int code = 0;
    std::optional<std::string> bytes = read_bytes(file, &code);
    if (!bytes && code == ENOENT) continue;
    std::optional<json::Value> parsed;
    if (bytes) {
      auto read = json::parse(*bytes);
      if (read.ok()) parsed = std::move(read).value();
    }
    if (!parsed) {
      // Taken so that no update writes the file while it is being set aside.
      ThreadLock lock(active_mutex_);
      if (!storage::quarantine(file, *options_.clock).ok()) outcome = Err(std::string(kTelemetryUnavailable));
      continue;
    }
    auto posting = platform::json_request(transport, "POST", std::string(kSessionTelemetryPath), std::move(*parsed));
    auto posted = co_await std::move(posting);
    if (!posted.ok()) {
      // Of files a, b and c, RATE_LIMITED for b ends the send: c is not tried, and both stay
      // queued. A refusal outside the list only moves on to c.
      if (listed(kSendEnding, posted.error())) co_return Err(std::move(posted).error());
      if (posted.error() == kInvalidBody) {
        ThreadLock lock(active_mutex_);
        int again = 0;
        // Set aside only when the file still holds the refused bytes; a newer record written
        // during the request gets its own try.
        if (read_bytes(file, &again) == bytes) (void)storage::quarantine(file, *options_.clock);
      }
      // Keeps the last failure, so send_queue reports it even when later files went through.
      outcome = Err(std::move(posted).error());
      continue;
    }
    // Deleted only when no update rewrote it while the request was out.
    ThreadLock lock(active_mutex_);
    if (broken_) co_return Err(std::string(kTelemetryUnavailable));
    int again = 0;
    std::optional<std::string> now = read_bytes(file, &again);
    if (!now) {
      if (again == ENOENT) continue;
      co_return Err(std::string(kTelemetryUnavailable));
    }
    // Rewritten by an update during the request: the platform has the older revision, so the file
    // stays for the next send.
    if (*now != *bytes) continue;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) co_return Err(std::string(kTelemetryUnavailable));
  }
  co_return outcome;
}

}  // namespace kestro::voice
