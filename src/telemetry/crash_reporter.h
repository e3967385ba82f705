// The crash reporter: a second copy of the executable, started with _CRASH_REPORTER_SERVER set,
// that the application mirrors its scope into and that reports the application's crash.
//
// Application side: connect() starts the reporter at a socket location and waits for it to answer;
// the Handle it returns sends scope messages (kind 4, compact JSON):
//   {"AddBreadcrumb": breadcrumb}  {"SetUser": user or null}
//   {"SetTag": [key, value or null]}  {"SetExtra": [key, value or null]}
// Reporter side: serve() applies them to its own client's scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/telemetry/crash_kit.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/sentry_client.h"

namespace kestro::telemetry::crash_reporter {

inline constexpr const char* kServerVariable = "_CRASH_REPORTER_SERVER";
inline constexpr std::string_view kOperation = "crash_reporter_init";

inline constexpr std::string_view kNotStarted = "Crash reporter could not be started";
inline constexpr std::string_view kNoLocation = "Crash reporter has no socket location";
inline constexpr std::string_view kStalled = "Crash reporter accepted a connection but never answered";
inline constexpr std::string_view kExited = "Crash reporter exited before accepting a connection";
inline constexpr std::string_view kNotAccepted = "Crash reporter did not accept a connection";
inline constexpr std::string_view kNotAttached = "Crash handler could not be attached";
inline constexpr std::string_view kFallback = "Crash reporter answered at a fallback socket location";

// A socket address holds paths shorter than this many bytes.
inline constexpr std::size_t kSocketPathLimit = 104;

struct Location {
  std::string label;
  std::filesystem::path directory;
};

// <directory>/ks-<12 hex digits of a new v4 UUID>; nothing when the path is not valid UTF-8 or
// is kSocketPathLimit bytes or longer.
std::optional<std::filesystem::path> socket_path(const std::filesystem::path& directory);

// "socket", "file", "directory", "other", "missing", or "unreadable (<failure>)".
std::string socket_state(const std::filesystem::path& path);

// One distinct failure text among the connection attempts at a location.
struct Refusal {
  std::string code;
  std::uint64_t count = 0;
  std::int64_t first_after_ms = 0;
};

// Counts `text` into `refusals` (a new entry, in order of first appearance, or one more of it).
void add_refusal(std::vector<Refusal>& refusals, std::string_view text, std::chrono::milliseconds since_start);

// A location where no connection was made.
struct Unanswered {
  std::int64_t waited_ms = 0;
  std::uint64_t attempts = 0;
  std::optional<std::string> last_refusal;
  bool stalled = false;
  bool stuck = false;
  std::vector<Refusal> refusals;
  std::string reporter;  // "running", "exit code N" or "exited"
  std::string socket;    // socket_state() when the attempts stopped
  std::string location;

  json::Value details() const;
};

// The locations report: process, packaged, connectedAt, skippedTooLong, locations.
json::Value locations_report(const std::vector<Unanswered>& unanswered, const std::vector<std::string>& skipped,
                             const std::optional<std::string>& connected_at);

// The connected reporter: sends the scope to it. Lives for the rest of the process.
class Handle final : public CrashReporterLink {
 public:
  explicit Handle(std::unique_ptr<crash_kit::Client> client) : client_(std::move(client)) {}
  // Sends one scope message; failures are ignored.
  void send(const json::Value& message);
  void set_tag(std::string_view key, std::string_view value) override;
  void set_user(const ReportUser& user) override;
  void add_breadcrumb(const Breadcrumb& breadcrumb) override;
  void say_goodbye() override;

 private:
  std::unique_ptr<crash_kit::Client> client_;
};

struct ConnectOptions {
  std::vector<Location> locations;
  // The reporter's executable; empty: this process's own.
  std::filesystem::path executable;
  // Its arguments after its path; the application starts itself with none.
  std::vector<std::string> arguments;
  // The reporter is killed when it has not answered by then.
  std::chrono::milliseconds deadline{22'000};
  // Attempts stop once this much time has passed since the first.
  std::chrono::milliseconds attempt_window{20'000};
  std::chrono::milliseconds attempt_interval{50};
  std::chrono::milliseconds keep_alive{2'500};
  // Attaches the crash handler (crash_kit::Client::attach_crash_handler) once connected; the
  // application does, tests of the connection alone do not.
  bool crash_handler = false;
};

struct Connected {
  std::shared_ptr<Handle> handle;
  // The reporter process, a child of this one.
  int pid = -1;
  std::vector<Unanswered> unanswered;
  std::vector<std::string> skipped;
  std::string label;
};

struct ConnectFailure {
  enum class Kind { kNotStarted, kNoAnswer, kKit };
  Kind kind = Kind::kNoAnswer;
  std::string cause;  // kNotStarted and kKit
  std::vector<Unanswered> unanswered;
  std::vector<std::string> skipped;
};

// Starts the reporter at each location in turn until one answers. Blocks for up to about the
// attempt window per location; never on the main thread.
Result<Connected, ConnectFailure> connect(const ConnectOptions& options);

// Reports a failed connect under kOperation: the message the failure's kind decides, with its data.
void crash_reporter_connect_failed(const ConnectFailure& failure);

// ---- The reporter process ----

// How long the reporter outlives the application, and how often it looks for it.
inline constexpr std::chrono::milliseconds kOrphanGrace{30'000};
inline constexpr std::chrono::milliseconds kParentPoll{500};
// The extra that tells the reporter's own events apart.
inline constexpr std::string_view kProcessExtra = "event.process";

// What the scope messages change: the reporter's client scope.
class ScopeSink {
 public:
  virtual ~ScopeSink() = default;
  virtual void add_breadcrumb(Breadcrumb breadcrumb) = 0;
  // nullopt clears.
  virtual void set_user(std::optional<ReportUser> user) = 0;
  virtual void set_tag(std::string_view key, std::optional<std::string> value) = 0;
  virtual void set_extra(std::string_view key, std::optional<json::Value> value) = 0;
};

// The scope of `client` as the reporter changes it: through the client's own operations.
std::unique_ptr<ScopeSink> client_scope(SentryClient& client);

// The breadcrumb of a message, from its event-protocol form; nothing when the form is wrong.
std::optional<Breadcrumb> breadcrumb_from_json(const json::Value& json);

// Applies one scope message to `sink`. A body that is not UTF-8 JSON in one of the four forms
// changes nothing and gives false.
bool apply_scope_message(std::string_view body, ScopeSink& sink);

// Returns once the process's parent is no longer `recorded` (at once when `recorded` is 1: the
// process was adopted already), looking every `poll`.
void wait_for_parent_exit(int recorded, std::chrono::milliseconds poll);

// On the thread "kestro-crash-reporter-parent": waits for the parent to go, sleeps `grace`, then
// ends the process with status 0 without flushing. Fails only when the thread cannot start.
Status exit_when_orphaned(int parent, std::chrono::milliseconds grace, std::chrono::milliseconds poll = kParentPoll);

// A crash that could not be captured as a minidump (ptrace not permitted, say) is reported
// instead, with the cause and the signal.
inline constexpr std::string_view kMinidumpOperation = "crash_reporter_minidump";
inline constexpr std::string_view kNoMinidump = "The crash could not be written as a minidump";
// How long the reporter waits for the crash's event to be delivered.
inline constexpr std::chrono::milliseconds kCrashFlush{5'000};

// Serves the application from the socket that _CRASH_REPORTER_SERVER names, applying its scope
// messages to `client`, whose events carry the extra "event.process": "crash-reporter". A crash
// request is written as a minidump in the socket's (private) directory and sent with
// send_minidump. Returns success once the application has said goodbye (it ends in order; the
// socket is removed), else a failure.
Status serve(SentryClient& client);

// Sends the minidump at `path` as a "fatal" event with the dump attached ("event.minidump", named
// as the file), without the extra "event.process"; waits up to kCrashFlush for delivery, then
// deletes the file, delivered or not: it holds the crashed process's memory.
void send_minidump(SentryClient& client, const std::filesystem::path& path);

// The reporter process's failure to serve: reported under kOperation with its cause, flushed for
// up to 2 s, then the process ends with status 0.
[[noreturn]] void crash_reporter_server_failed(const std::string& error);

}  // namespace kestro::telemetry::crash_reporter
