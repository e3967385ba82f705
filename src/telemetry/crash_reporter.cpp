/*
 * Runs both ends of the crash reporter. In the application, connect walks the candidate locations:
 * for each it spawns a reporter that learns its socket path from an environment variable, retries
 * the handshake until it succeeds or the location is given up, and records the outcome of a
 * failure. In the reporter, serve reads that variable, applies scope messages to its own client
 * and turns a crash request into a minidump sent as a fatal event. The state of the child and that
 * of the deadline are each shared between two threads behind their own mutex.
 */
#include "src/telemetry/crash_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/async/thread.h"
#include "base/codec/uuid.h"
#include "base/core/os_error.h"
#include "base/core/thread_mutex.h"
#include "base/text/utf8.h"
#include "src/telemetry/minidump.h"

// POSIX leaves this declaration to the program; spawn_reporter copies the child's environment from
// it.
extern char** environ;

namespace kestro::telemetry::crash_reporter {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The reporter child, shared by the connection thread and the deadline thread behind `mutex`.
struct Child {
  explicit Child(pid_t started) : pid(started) {}

  const pid_t pid;
  ThreadMutex mutex;
  // True once waitpid has collected the child. From then on the system may give its number to
  // another process, so the pid is signalled and waited for only under the mutex and while this is
  // false.
  bool reaped KESTRO_GUARDED_BY(mutex) = false;

  // Looks at the child without waiting: its "exit code N" / "exited" once it has ended.
  std::optional<std::string> poll() {
    ThreadLock lock(mutex);
    if (!reaped) {
      int status = 0;
      // Zero means that the child still runs, -1 that the wait failed; both read as "not ended"
      // and leave reaped false.
      if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
      reaped = true;
      // A child that returned 3 gives "exit code 3"; one that a signal killed has no exit code and
      // gives "exited".
      ended = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status)) : "exited";
    }
    return ended;
  }
  // Only signals and leaves the reaping to the connection thread. The death of the reporter closes
  // its end of the socket, which frees a handshake blocked on it.
  void kill() {
    ThreadLock lock(mutex);
    if (!reaped) ::kill(pid, SIGKILL);
  }
  // Returns only when the child is collected, so no zombie stays behind. Does nothing when poll
  // has already reaped it.
  void kill_and_wait() {
    ThreadLock lock(mutex);
    if (reaped) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // A signal handled by this thread interrupts the wait without ending the child, so EINTR waits
    // again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

 private:
  // Written only where poll reaps the child; kill_and_wait leaves it as it is, so poll is meant to
  // be called before it.
  std::string ended KESTRO_GUARDED_BY(mutex);
};

// The deadline of the attempts at one location: kills the child unless done() comes first.
class Deadline {
 public:
  // The thread shares ownership of the state and the child, so neither can vanish under it. The
  // limit counts from the moment the thread starts running.
  Deadline(std::shared_ptr<Child> child, std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
    auto started = async::start_thread("kestro-crash-reporter-watchdog", [state = state_, child, limit] {
      const auto deadline = Clock::now() + limit;
      ThreadLock lock(state->mutex);
      while (!state->done) {
        // The deadline is a fixed point in time, so a wake-up without done goes round again
        // without extending it.
        if (!lock.wait_until(state->changed, deadline)) break;
      }
      // done() may have come just as the time ran out; it wins then, and the reporter is left
      // alive.
      if (state->done) return;
      state->expired = true;
      // Released before kill takes the child's mutex, so the two locks are never held together.
      lock.unlock();
      child->kill();
    });
    if (started.ok()) {
      thread_ = std::move(started).value();
    } else {
      // Without the thread nothing bounds a hanging handshake; the reporter is given up at once.
      state_->expired = true;
      child->kill();
    }
  }
  // Stops the deadline and tells whether it had expired.
  bool done() {
    {
      // Set under the lock, so that the thread cannot miss it between its check of done and its
      // wait.
      ThreadLock lock(state_->mutex);
      state_->done = true;
    }
    state_->changed.notify_all();
    // After the join the thread can no longer kill the child, which makes the answer below final.
    // There is nothing to join when the thread never started.
    if (thread_.joinable()) thread_.join();
    ThreadLock lock(state_->mutex);
    return state_->expired;
  }

 private:
  struct State {
    ThreadMutex mutex;
    std::condition_variable changed;
    bool done KESTRO_GUARDED_BY(mutex) = false;
    bool expired KESTRO_GUARDED_BY(mutex) = false;
  };
  std::shared_ptr<State> state_;
  async::OsThread thread_;
};

// Starts the reporter with the server variable naming `socket`. Every descriptor above standard
// error is closed in the child, so it holds no lock or socket of the application.
Result<pid_t> spawn_reporter(const ConnectOptions& options, const std::filesystem::path& socket) {
  std::filesystem::path executable = options.executable;
  if (executable.empty()) {
    std::error_code error;
    // With no executable given, the reporter is the application's own program file, found through
    // the link the system keeps for the running process.
    executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Err("could not find the executable: " + os_error_text(error.value()));
  }
  std::vector<std::string> arguments{executable.string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment;
  // The "=" belongs to the prefix, so a variable whose name merely begins with the same letters is
  // still passed on. An inherited value of the variable itself is dropped, and the child sees just
  // the one added below.
  const std::string prefix = std::string(kServerVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
  }
  environment.push_back(prefix + "path:" + socket.string());

  // Both arrays point into the strings of arguments and environment, which must not change between
  // here and the spawn; the null pointers mark their ends.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nor does it hold the application's standard streams: whoever reads the application's output
  // until it ends would otherwise wait for the reporter as well.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, hence the check of the
  // result.
  const int failed = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return Err("could not start " + executable.string() + ": " + os_error_text(failed));
  return pid;
}

// Wraps the value as an object with one key, the shape apply_scope_message insists on: "SetTag"
// with ["lang", "en"] gives {"SetTag":["lang","en"]}.
std::string scope_message(std::string_view form, json::Value value) {
  json::Value message = json::Value::object();
  message[std::string(form)] = std::move(value);
  return message.dump();
}

}  // namespace

// Only makes up a name and creates nothing. The name has 15 characters, so with a separator added
// the directory may take at most kSocketPathLimit - 17 bytes. A random name for each attempt keeps
// reporters in the same directory apart.
std::optional<std::filesystem::path> socket_path(const std::filesystem::path& directory) {
  std::filesystem::path path = directory / ("ks-" + codec::Uuid::v4().to_simple_string().substr(0, 12));
  const std::string& text = path.native();
  if (text.size() >= kSocketPathLimit || !text::is_valid_utf8(text)) return std::nullopt;
  return path;
}

std::string socket_state(const std::filesystem::path& path) {
  // lstat does not follow a symbolic link, so a link at this path reads as "other", whatever it
  // points to.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "missing";
    return "unreadable (" + last_os_error() + ")";
  }
  if (S_ISSOCK(info.st_mode)) return "socket";
  if (S_ISREG(info.st_mode)) return "file";
  if (S_ISDIR(info.st_mode)) return "directory";
  return "other";
}

// Merges equal texts and keeps the order of first appearance. The same refusal at 0, 50 and 100 ms
// becomes one entry with count 3 and first_after_ms 0; later times are not kept.
void add_refusal(std::vector<Refusal>& refusals, std::string_view text, std::chrono::milliseconds since_start) {
  for (Refusal& refusal : refusals) {
    if (refusal.code == text) {
      ++refusal.count;
      return;
    }
  }
  refusals.push_back(Refusal{std::string(text), 1, since_start.count()});
}

json::Value Unanswered::details() const {
  json::Value out = json::Value::object();
  out["process"] = "app";
  out["waitedMs"] = waited_ms;
  out["attempts"] = attempts;
  // Null when no attempt was refused, for example when the first one ended in an error of the kit.
  out["lastRefusal"] = last_refusal ? json::Value(*last_refusal) : json::Value();
  out["stalled"] = stalled;
  out["stuck"] = stuck;
  json::Value list = json::Value::array();
  for (const Refusal& refusal : refusals) {
    json::Value item = json::Value::object();
    item["code"] = refusal.code;
    item["count"] = refusal.count;
    item["firstAfterMs"] = refusal.first_after_ms;
    list.push_back(std::move(item));
  }
  out["refusals"] = std::move(list);
  out["reporter"] = reporter;
  out["socket"] = socket;
  out["location"] = location;
  return out;
}

// Skipped locations appear by label alone, since no reporter was ever started for them. Without
// connected_at the field is null rather than left out.
json::Value locations_report(const std::vector<Unanswered>& unanswered, const std::vector<std::string>& skipped,
                             const std::optional<std::string>& connected_at) {
  json::Value out = json::Value::object();
  out["process"] = "app";
  out["packaged"] = json::Value();
  out["connectedAt"] = connected_at ? json::Value(*connected_at) : json::Value();
  out["skippedTooLong"] = skipped;
  json::Value list = json::Value::array();
  for (const Unanswered& location : unanswered) list.push_back(location.details());
  out["locations"] = std::move(list);
  return out;
}

// Sends the message unwrapped, so the caller supplies the whole one-key object. A failed send is
// dropped here and in the methods below: the caller does not learn of it.
void Handle::send(const json::Value& message) {
  (void)client_->send(crash_kit::MessageKind::kScope, message.dump());
}

void Handle::set_tag(std::string_view key, std::string_view value) {
  (void)client_->send(crash_kit::MessageKind::kScope,
                      scope_message("SetTag", json::Value::array({std::string(key), std::string(value)})));
}

void Handle::set_user(const ReportUser& user) {
  (void)client_->send(crash_kit::MessageKind::kScope, scope_message("SetUser", json::Value{{"id", user.id}}));
}

void Handle::add_breadcrumb(const Breadcrumb& breadcrumb) {
  (void)client_->send(crash_kit::MessageKind::kScope, scope_message("AddBreadcrumb", to_json(breadcrumb)));
}

void Handle::say_goodbye() { (void)client_->say_goodbye(); }

// Tries the locations in order. Success returns at once; a reporter that cannot be started or an
// error of the kit ends the whole search; a location that merely gives no answer leads to the
// next. Whichever way a location fails, its reporter is killed and reaped and its socket removed
// before the search goes on or returns.
Result<Connected, ConnectFailure> connect(const ConnectOptions& options) {
  std::vector<Unanswered> unanswered;
  std::vector<std::string> skipped;
  for (const Location& location : options.locations) {
    std::optional<std::filesystem::path> socket = socket_path(location.directory);
    if (!socket) {
      skipped.push_back(location.label);
      continue;
    }
    auto pid = spawn_reporter(options, *socket);
    if (!pid.ok()) {
      return Err(ConnectFailure{ConnectFailure::Kind::kNotStarted, pid.error(), std::move(unanswered), std::move(skipped)});
    }
    auto child = std::make_shared<Child>(*pid);
    // One deadline covers all attempts at this location. It has to run before the first of them,
    // because a handshake can block and the loop's own time check is not reached then.
    Deadline deadline(child, options.deadline);

    Unanswered outcome;
    outcome.location = location.label;
    // Stays so unless poll sees the child end; crash_reporter_connect_failed compares against this
    // very text.
    outcome.reporter = "running";
    std::unique_ptr<crash_kit::Client> client;
    std::optional<std::string> kit_error;
    bool stuck_run = false;
    Clock::time_point stuck_since{};
    const Clock::time_point start = Clock::now();
    for (;;) {
      ++outcome.attempts;
      auto connected = crash_kit::Client::connect(*socket, options.keep_alive);
      if (connected.ok()) {
        client = std::move(connected).value();
        if (options.crash_handler) {
          // Without the handler the connection is given up: the client is dropped, so the code
          // after the loop treats the location as failed, and kit_error ends the search.
          if (auto attached = client->attach_crash_handler(); !attached.ok()) {
            kit_error = attached.error();
            client.reset();
          }
        }
        break;
      }
      // Only a refusal is worth another try, as the reporter may not be listening yet.
      if (!connected.error().refused) {
        kit_error = connected.error().text;
        break;
      }
      const std::string& text = connected.error().text;
      add_refusal(outcome.refusals, text, std::chrono::milliseconds(ms_since(start)));
      outcome.last_refusal = text;
      // A socket that keeps answering "invalid argument" will not start answering: 3 s of an
      // unbroken run of it end the attempts.
      if (text == "os error 10022") {
        // Marks the start of the run. Any other refusal breaks it: after 2 s of this text and one
        // different refusal, the 3 s count from zero again.
        if (!stuck_run) stuck_since = Clock::now();
        stuck_run = true;
        if (Clock::now() - stuck_since >= std::chrono::seconds(3)) {
          outcome.stuck = true;
          break;
        }
      } else {
        stuck_run = false;
      }
      // A reporter that has ended will never listen, so the rest of the window is not waited out.
      // poll has reaped it, and kill_and_wait below then does nothing.
      if (std::optional<std::string> ended = child->poll()) {
        outcome.reporter = *ended;
        break;
      }
      // Checked after an attempt, so even a window of zero allows one try. It limits the retries;
      // a single attempt that hangs is cut short by the deadline.
      if (Clock::now() - start >= options.attempt_window) break;
      std::this_thread::sleep_for(options.attempt_interval);
    }
    outcome.waited_ms = ms_since(start);
    outcome.stalled = deadline.done();
    // The deadline can expire just after the handshake succeeded. The reporter is killed in that
    // case, so a client at hand is not enough.
    if (client && !outcome.stalled) {
      // Child has no destructor that ends the process: the reporter lives on when child goes out
      // of scope, and its pid passes to the caller.
      return Connected{std::make_shared<Handle>(std::move(client)), static_cast<int>(*pid), std::move(unanswered),
                       std::move(skipped), location.label};
    }
    // Comes before the kill, so that the crash handler is detached while its reporter still
    // exists.
    client.reset();
    // Read before the cleanup below removes the socket.
    outcome.socket = socket_state(*socket);
    // Waiting for the end matters: a reporter still alive could create the socket after its
    // removal.
    child->kill_and_wait();
    std::error_code ignored;
    std::filesystem::remove(*socket, ignored);
    // Recorded before the check of kit_error, so the failure returned there includes this location
    // too.
    unanswered.push_back(std::move(outcome));
    if (kit_error) {
      return Err(ConnectFailure{ConnectFailure::Kind::kKit, *kit_error, std::move(unanswered), std::move(skipped)});
    }
  }
  return Err(ConnectFailure{ConnectFailure::Kind::kNoAnswer, {}, std::move(unanswered), std::move(skipped)});
}

void crash_reporter_connect_failed(const ConnectFailure& failure) {
  switch (failure.kind) {
    case ConnectFailure::Kind::kNotStarted:
    case ConnectFailure::Kind::kKit:
      report(kOperation, failure.kind == ConnectFailure::Kind::kKit ? kNotAttached : kNotStarted,
             json::Value{{"cause", failure.cause}, {"process", "app"}});
      return;
    case ConnectFailure::Kind::kNoAnswer:
      break;
  }
  // Holds when no reporter was started at all: the list of locations was empty, or every path was
  // skipped.
  std::string_view message = kNoLocation;
  if (!failure.unanswered.empty()) {
    const Unanswered& first = failure.unanswered.front();
    // The first location decides the message, while the report carries them all. stalled is tested
    // first because the deadline kills the reporter, and poll may then have noted it as "exited".
    message = first.stalled ? kStalled : first.reporter != "running" ? kExited : kNotAccepted;
  }
  report(kOperation, message, locations_report(failure.unanswered, failure.skipped, std::nullopt));
}

// A missing field keeps its default, but one of the wrong type, null included, rejects the whole
// breadcrumb rather than just that field.
std::optional<Breadcrumb> breadcrumb_from_json(const json::Value& json) {
  if (!json.is_object()) return std::nullopt;
  Breadcrumb out;
  // Returns false only for a value that is present and not a string; a missing key counts as fine
  // and leaves the target untouched.
  const auto text = [&json](const char* key, std::string& into) {
    if (!json.contains(key)) return true;
    if (!json.at(key).is_string()) return false;
    into = json.at(key).get<std::string>();
    return true;
  };
  if (json.contains("timestamp")) {
    if (!json.at("timestamp").is_number()) return std::nullopt;
    // The timestamp is in seconds with a fraction: 1.5 becomes 1,500,000 microseconds.
    const std::chrono::duration<double> seconds(json.at("timestamp").get<double>());
    // Microseconds: what a double of seconds since the epoch still holds exactly.
    out.timestamp = time::WallTime(std::chrono::round<std::chrono::microseconds>(seconds));
  }
  if (!text("type", out.type) || !text("category", out.category)) return std::nullopt;
  if (json.contains("message")) {
    std::string message;
    if (!text("message", message)) return std::nullopt;
    out.message = std::move(message);
  }
  if (json.contains("data")) {
    if (!json.at("data").is_object()) return std::nullopt;
    out.data = json.at("data");
  }
  if (json.contains("level")) {
    std::string level;
    if (!text("level", level)) return std::nullopt;
    bool known = false;
    // Compares with the names level_name gives, so the match is exact; an unknown name rejects the
    // breadcrumb.
    for (Level candidate : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal}) {
      if (level == level_name(candidate)) {
        out.level = candidate;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

// Each form is checked completely before the sink is called, so a false return means that the
// scope is unchanged.
bool apply_scope_message(std::string_view body, ScopeSink& sink) {
  if (!text::is_valid_utf8(body)) return false;
  auto parsed = json::parse(body);
  // The single key names the operation; an object with none or several would be ambiguous and is
  // refused.
  if (!parsed.ok() || !parsed->is_object() || parsed->size() != 1) return false;
  const std::string form = parsed->begin().key();
  const json::Value& value = parsed->begin().value();
  if (form == "AddBreadcrumb") {
    auto breadcrumb = breadcrumb_from_json(value);
    if (!breadcrumb) return false;
    sink.add_breadcrumb(std::move(*breadcrumb));
    return true;
  }
  if (form == "SetUser") {
    // Null clears the user, whereas an object without a string id is an error.
    if (value.is_null()) {
      sink.set_user(std::nullopt);
      return true;
    }
    if (!value.is_object() || !value.contains("id") || !value.at("id").is_string()) return false;
    sink.set_user(ReportUser{value.at("id").get<std::string>()});
    return true;
  }
  // Both take a [key, value] pair in which a null value removes the entry:
  // {"SetTag":["lang",null]} drops the tag "lang". An extra may hold any JSON, a tag only a
  // string.
  if (form == "SetTag" || form == "SetExtra") {
    if (!value.is_array() || value.size() != 2 || !value[0].is_string()) return false;
    const std::string key = value[0].get<std::string>();
    const json::Value& item = value[1];
    if (form == "SetExtra") {
      sink.set_extra(key, item.is_null() ? std::nullopt : std::optional<json::Value>(item));
      return true;
    }
    if (!item.is_null() && !item.is_string()) return false;
    sink.set_tag(key, item.is_null() ? std::nullopt : std::optional<std::string>(item.get<std::string>()));
    return true;
  }
  return false;
}

// When the parent ends, the system gives this process a new one, and getppid no longer returns the
// recorded number. The change is noticed within about one poll interval. A recorded 1 returns at
// once.
void wait_for_parent_exit(int recorded, std::chrono::milliseconds poll) {
  if (recorded == 1) return;
  while (static_cast<int>(::getppid()) == recorded) std::this_thread::sleep_for(poll);
}

// Watches from a thread of its own, because serve blocks its caller. The grace leaves a crash
// report in progress time to go out after the application has died.
Status exit_when_orphaned(int parent, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  auto started = async::start_thread("kestro-crash-reporter-parent", [parent, grace, poll] {
    wait_for_parent_exit(parent, poll);
    std::this_thread::sleep_for(grace);
    // Ends without running exit handlers or static destructors, which other threads might still
    // depend on.
    std::_Exit(0);
  });
  if (!started.ok()) return Err(std::move(started).error());
  // Nobody joins the thread; it works on copies of its three values and ends with the process.
  started->detach();
  return {};
}

namespace {

// The scope messages applied through the client's own operations.
class ClientScope final : public ScopeSink {
 public:
  explicit ClientScope(SentryClient& client) : client_(client) {}
  void add_breadcrumb(Breadcrumb breadcrumb) override { client_.add_breadcrumb(std::move(breadcrumb)); }
  void set_user(std::optional<ReportUser> user) override {
    if (user) {
      client_.set_user(*user);
    } else {
      client_.clear_user();
    }
  }
  void set_tag(std::string_view key, std::optional<std::string> value) override {
    if (value) {
      client_.set_tag(key, *value);
    } else {
      client_.remove_tag(key);
    }
  }
  void set_extra(std::string_view key, std::optional<json::Value> value) override {
    if (value) {
      client_.set_extra(key, std::move(*value));
    } else {
      client_.remove_extra(key);
    }
  }

 private:
  // Only a reference, so the client has to outlive the sink made by client_scope.
  SentryClient& client_;
};

}  // namespace

std::unique_ptr<ScopeSink> client_scope(SentryClient& client) { return std::make_unique<ClientScope>(client); }

// Takes charge of the file: it is removed on both ways out. The flush makes the caller wait for
// the sending, up to kCrashFlush.
void send_minidump(SentryClient& client, const std::filesystem::path& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    bytes = std::move(read).str();
  }
  std::error_code ignored;
  // A missing, unreadable or empty file all end up here, since the stream just yields no bytes.
  if (bytes.empty()) {
    std::filesystem::remove(path, ignored);
    report(kMinidumpOperation, kNoMinidump,
           json::Value{{"cause", "the minidump file could not be read"}, {"process", "crash-reporter"}});
    (void)client.flush(kCrashFlush);
    return;
  }
  EventScope scope;
  Attachment dump;
  dump.filename = path.has_filename() ? path.filename().string() : std::string("minidump.dmp");
  dump.attachment_type = "event.minidump";
  dump.bytes = std::move(bytes);
  scope.attachments.push_back(std::move(dump));
  Event event;
  event.level = Level::fatal;
  // The crash is the application's, not the reporter's own: the extra is left out of this event.
  client.remove_extra(kProcessExtra);
  client.capture_event(std::move(event), scope);
  // Put back at once, so that later reports about this process carry it again.
  client.set_extra(kProcessExtra, "crash-reporter");
  (void)client.flush(kCrashFlush);
  // Removed only after the flush, so a reporter killed while sending leaves the dump on disk.
  std::filesystem::remove(path, ignored);
}

// Blocks until the application says goodbye or the socket fails. The extra is set first, so that a
// report of an early failure carries it as well.
Status serve(SentryClient& client) {
  client.set_extra(kProcessExtra, "crash-reporter");
  auto socket = KESTRO_TRY(crash_kit::server_socket_path(std::getenv(kServerVariable)));
  // Shared rather than unique because std::function requires a copyable callable, and the lambda
  // below captures it.
  std::shared_ptr<ScopeSink> scope = client_scope(client);
  crash_kit::ServerCallbacks callbacks;
  callbacks.on_message = [scope](std::uint32_t, std::string_view body) { (void)apply_scope_message(body, *scope); };
  // The dump goes beside the socket, in the application's private directory.
  callbacks.on_crash = [&client, directory = socket.parent_path()](const crash_kit::CrashRequest& request, int pid,
                                                                   const std::function<void()>& release) {
    // The crashed process still waits in its handler, so it can be captured now. It is released
    // straight after, before the slower sending.
    auto written = minidump::write(request, pid, directory);
    // Captured (or not capturable): the application may die now.
    release();
    if (!written.ok()) {
      report(kMinidumpOperation, kNoMinidump,
             json::Value{{"cause", written.error()}, {"signal", request.signal}, {"process", "crash-reporter"}});
      (void)client.flush(kCrashFlush);
      return;
    }
    send_minidump(client, *written);
  };
  // The reporter's parent is the application that spawned it, and the kit serves no other process.
  return crash_kit::serve(socket, static_cast<int>(::getppid()), callbacks);
}

// Does not return. It flushes before the exit so that the report can leave; an application still
// trying to connect sees the end as "exit code 0".
void crash_reporter_server_failed(const std::string& error) {
  report(kOperation, error, json::Value{{"cause", error}, {"process", "crash-reporter"}});
  (void)flush();
  std::exit(0);
}

}  // namespace kestro::telemetry::crash_reporter
