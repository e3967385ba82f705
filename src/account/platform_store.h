// The account platform's state object and the signed-in account while the program runs.
//
// PlatformStore holds the shared HTTP client (redirects never followed), the session generation,
// the account gate and the start-up account request. It hands out access tokens, renewing them
// with the refresh token in the credential store, and transports to the platform API
// (platform_http.h).
//
// Its sequence owns the rest: every call into the credential store (so calls never overlap and
// work over several records runs whole), the current Session, the sign-out marker and the
// renewal in flight. They are touched only in the sequence's jobs, each short and blocking at
// most on the Secret Service or the marker file; nothing waits on the network there. What must
// stay ordered across network requests is ordered by the gate (AccountGate) and by the single
// renewal that every caller in need of a token shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/rwlock.h"
#include "base/async/sequence.h"
#include "base/async/task.h"
#include "base/async/task_scope.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/account/browser_callback.h"
#include "src/account/credentials.h"
#include "src/account/platform_config.h"
#include "src/account/signed_out.h"
#include "src/account/tokens.h"

namespace kestro::platform {

// The file in the application data directory that marks a sign-out an earlier run left unfinished.
inline constexpr const char* kSignedOutMarker = "signed-out";

// A token with more than this left is handed out as it is; otherwise it is renewed.
inline constexpr std::chrono::seconds kTokenReuseMargin{60};
// A refresh token the credential store refused is written again at most this often.
inline constexpr std::chrono::seconds kUnsavedTokenRetry{60};
// Auth-service requests.
inline constexpr std::chrono::seconds kAuthRequestTimeout{20};
inline constexpr std::string_view kRefreshPath = "auth/v1/token?grant_type=refresh_token";
// Error bodies of refresh rejections are read this far; a longer one is classified as empty.
inline constexpr std::size_t kRefreshRejectionCap = 64 * 1024;

// The signed-in account, in memory only. Instants are on the host clock (CLOCK_BOOTTIME), which
// keeps counting while the machine sleeps, so a token that ended during sleep counts as ended.
struct Session {
  std::string access_token;
  AccountUser user;
  // Present only while writing the newest refresh token to the credential store has failed.
  std::optional<std::string> unsaved_refresh_token;
  std::chrono::nanoseconds expires_at{0};
  std::chrono::nanoseconds retry_save_at{0};
};

// How the store is built; the defaults are the running application's.
struct PlatformStoreOptions {
  std::shared_ptr<SecretBackend> secrets;                     // default: secret_service()
  http::ClientOptions http;                                   // connect 10 s and whole request 150 s are set
  const time::Clock* clock = nullptr;                         // default: time::system_clock()
  async::Runtime* runtime = nullptr;                          // required; outlives the store
  std::function<Result<PlatformConfig>()> load_config;        // default: PlatformConfig::load
};

struct Renewal;

// The order of the account's work across network requests. Account work (requests made for the
// signed-in account) runs side by side. A flow (a sign-in, a sign-out, an account change) runs
// alone among flows and beside account work until it claims the account exclusively: then it
// waits for the running account work to end, and new account work waits until the claim ends.
// The claim is taken only through a flow, so the two holds always come in the same order.
class AccountGate {
 public:
  class Flow {
   public:
    Flow(Flow&&) noexcept = default;
    Flow& operator=(Flow&&) noexcept = default;

    // Claims the account exclusively (see above); a no-op when claimed already.
    asio::awaitable<void> exclusive();
    // exclusive() waiting at most `limit`: false when the account work did not end in time (the
    // flow then goes on beside it).
    asio::awaitable<bool> exclusive_for(std::chrono::milliseconds limit);
    // Ends the exclusive claim before the flow ends.
    void release_exclusive() { claim_.reset(); }

   private:
    friend class AccountGate;
    Flow(AccountGate* gate, async::MutexGuard<> flow) : gate_(gate), flow_(std::move(flow)) {}
    AccountGate* gate_;
    async::MutexGuard<> flow_;
    std::optional<async::RwWriteGuard<>> claim_;  // ended before flow_
  };

  asio::awaitable<async::RwReadGuard<>> work() { return work_.read(); }

  // The installation report: one at a time, and account work while it runs. (Its own hold comes
  // first and is taken nowhere else.)
  struct Report {
    async::MutexGuard<> one_at_a_time;
    async::RwReadGuard<> work;
  };
  asio::awaitable<Report> installation_report();
  asio::awaitable<Flow> flow();
  // flow(), then exclusive().
  asio::awaitable<Flow> change();
  // For tests: the holds without waiting; none when taken.
  std::optional<Flow> try_flow();
  std::optional<Flow> try_change();
  std::optional<async::RwReadGuard<>> try_work() { return work_.try_read(); }
  // For tests: the flows waiting for the one that runs.
  std::size_t flows_waiting() const { return flows_.waiting(); }

 private:
  async::Mutex<> flows_;
  async::RwLock<> work_;
  async::Mutex<> reports_;
};

class PlatformStore : public std::enable_shared_from_this<PlatformStore> {
 public:
  // How long the store's tasks get after its destruction when stop() was not called.
  static constexpr std::chrono::milliseconds kStopOnDestroyLimit{2000};

  // PlatformStore::new: prepares the TLS stack, then builds the store and its HTTP client; the
  // client's build error otherwise.
  static Result<std::shared_ptr<PlatformStore>> create(async::Runtime& runtime);
  static Result<std::shared_ptr<PlatformStore>> create(PlatformStoreOptions options);
  // Without stop() before, the tasks still in the scope (none of them uses the store: each that
  // does holds it) are cancelled on the blocking pool: the last holder may be an asynchronous
  // worker, which must not wait for them.
  ~PlatformStore();

  // The platform configuration, loaded anew on every call.
  Result<PlatformConfig> load_config() const { return load_config_(); }
  // The account platform's credential store for `config`, to be used in jobs of sequence() only
  // (with_credentials and the record operations below).
  SystemCredentials credentials(const PlatformConfig& config) const {
    return config.credentials(secrets_, &sequence_);
  }

  const std::shared_ptr<SecretBackend>& secrets() const { return secrets_; }
  const http::Client& client() const { return client_; }
  const time::Clock& clock() const { return *clock_; }
  async::Runtime& runtime() const { return *runtime_; }
  async::Sequence& sequence() { return sequence_; }
  // The store's background tasks (installation reports, a stopped listen session's cloud end,
  // renewals, the callback server's connections); stop() ends them.
  async::TaskScope& tasks() { return *tasks_; }
  AccountGate& gate() { return gate_; }

  // Advanced by 1 only by sign-out; a transport made before refuses to renew.
  const std::shared_ptr<std::atomic<std::uint64_t>>& session_generation() const { return session_generation_; }
  // The running callback server of a browser sign-in.
  CallbackTask& callback() { return callback_; }

  // State of the sequence: only in its jobs (test builds check).
  //
  // The current Session.
  std::optional<Session>& session_on_sequence();
  // Replaces the current Session for a flow: a renewal begun before then drops its result.
  void replace_session_on_sequence(std::optional<Session> session);
  // Advanced by every replace_session_on_sequence.
  std::uint64_t session_version_on_sequence() const;
  // The sign-out marker and its `pending` flag.
  SignedOut& signed_out_on_sequence();
  // Runs `work` over `credentials` unless an earlier credential job failed by throwing, after which
  // the records may be half-changed and every later one answers kCredentialLockFailed.
  template <class T>
  Result<T> credential_work_on_sequence(const SystemCredentials& credentials, const CredentialWork<T>& work);

  // The marker at start-up and in tests, from any thread but a job of the sequence (they wait for
  // one of its jobs).
  void set_sign_out_pending();
  bool sign_out_pending();
  void remember_sign_out_marker(std::filesystem::path path);
  std::optional<std::filesystem::path> sign_out_marker();

  // The start-up account request's reply.
  struct StartupReply {
    Result<json::Value> reply;
  };
  // Runs the start-up account request as a task of the store; its reply waits for the first taker.
  // A request started later replaces the one before, which runs on to its end unused.
  void start_startup_account(asio::awaitable<Result<json::Value>> request);
  bool has_startup_account() const;
  // Takes the request's reply out (none when there is none); the receiver answers kChannelClosed
  // when the request was lost.
  std::optional<async::OneshotReceiver<StartupReply>> take_startup_account();
  // The account changed: the start-up request's reply is no longer used (the request runs on to its
  // end, and stop() ends it).
  void discard_startup_account() { (void)take_startup_account(); }

  // At exit, from a thread that is not one of the runtime's asynchronous workers: cancels the
  // callback server and the store's tasks (the start-up request among them) and waits for them,
  // then lets the sequence's queued jobs end; all within `limit`, and drops the start-up request's
  // reply. True when everything ended in time. Afterwards the store starts nothing and every
  // credential operation answers kCredentialTaskFailed.
  bool stop(std::chrono::milliseconds limit);

  // Callers of access_token waiting for a renewal another caller started (for tests).
  std::size_t renewal_waiters() const { return renewal_waiters_.load(); }

 private:
  friend struct RenewalAccess;
  explicit PlatformStore(PlatformStoreOptions options, http::Client client);

  // The credential_work_on_sequence bookkeeping kept out of the header.
  Status open_credential_work();
  void credential_work_threw();

  std::shared_ptr<SecretBackend> secrets_;
  http::Client client_;
  const time::Clock* clock_;
  async::Runtime* runtime_;
  std::function<Result<PlatformConfig>()> load_config_;
  std::shared_ptr<std::atomic<std::uint64_t>> session_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  AccountGate gate_;
  CallbackTask callback_;
  std::atomic<std::size_t> renewal_waiters_{0};

  mutable ThreadMutex mutex_;  // guards startup_account_ (a receiver, not state of the sequence)
  std::optional<async::OneshotReceiver<StartupReply>> startup_account_ KESTRO_GUARDED_BY(mutex_);

  async::Sequence sequence_;
  async::SequenceChecker checker_{sequence_};
  // Touched only on sequence_.
  std::optional<Session> session_;
  std::uint64_t session_version_ = 0;
  SignedOut signed_out_;
  bool credentials_failed_ = false;
  std::shared_ptr<Renewal> renewal_;  // the renewal in flight, if any

  std::unique_ptr<async::TaskScope> tasks_;
};

template <class T>
Result<T> PlatformStore::credential_work_on_sequence(const SystemCredentials& credentials,
                                                     const CredentialWork<T>& work) {
  KESTRO_TRY(open_credential_work());
  struct Failure {
    PlatformStore* store;
    int exceptions = std::uncaught_exceptions();
    ~Failure() {
      if (std::uncaught_exceptions() > exceptions) store->credential_work_threw();
    }
  } failure{this};
  return work(credentials);
}

namespace detail {
// The job of with_credentials, built outside the coroutine (rule 3 at the top of base/async/task.h).
template <class T>
auto credential_job(std::shared_ptr<PlatformStore> store, SystemCredentials credentials, CredentialWork<T> work) {
  return [store = std::move(store), credentials = std::move(credentials), work = std::move(work)]() {
    return store->credential_work_on_sequence<T>(credentials, work);
  };
}
}  // namespace detail

// with_credentials: `work` over `credentials` in one job of the store's sequence: the work's own
// answer, or kCredentialTaskFailed when the job did not run to its end (it threw, or the store has
// stopped). A caller that stops waiting does not stop the work.
template <class T>
asio::awaitable<Result<T>> with_credentials(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                            CredentialWork<T> work) {
  auto job = detail::credential_job<T>(store, std::move(credentials), std::move(work));
  auto running = store->sequence().run_apart(std::move(job));
  auto answer = co_await std::move(running);
  if (!answer.ok()) co_return Err(kCredentialTaskFailed);
  co_return std::move(answer).value();
}

// One record operation through with_credentials.
asio::awaitable<Result<std::optional<std::string>>> read_credential(std::shared_ptr<PlatformStore> store,
                                                                    SystemCredentials credentials, std::string record);
asio::awaitable<Status> write_credential(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                         std::string record, std::string secret);
asio::awaitable<Status> remove_credential(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                          std::string record);

// The current Session, copied out of the store's sequence (none after stop()).
asio::awaitable<std::optional<Session>> current_session(std::shared_ptr<PlatformStore> store);
// replace_session_on_sequence in a job of the sequence.
asio::awaitable<void> replace_session(std::shared_ptr<PlatformStore> store, std::optional<Session> session);

// An access token for the platform: the session's while more than 60 s of it are left, otherwise
// a renewal with the refresh token. One renewal runs at a time: a caller that finds one in flight
// (begun since the last sign-out) waits for its result instead of starting another. The renewal
// runs as a task of the store, so a caller that stops waiting never cuts it in half. `report`
// chooses how a final rejection is recorded (an error event, or an information notice);
// kAuthUnavailable when the renewal was lost (the store stopped).
asio::awaitable<Result<std::string>> access_token_reporting(std::shared_ptr<PlatformStore> store,
                                                            PlatformConfig config, SystemCredentials credentials,
                                                            bool report);

// PlatformStore::access_token: access_token_reporting with the store's credential store, reporting.
asio::awaitable<Result<std::string>> access_token(std::shared_ptr<PlatformStore> store, PlatformConfig config);

// Where a renewal began: the session generation and the session version of that moment.
struct RenewalStart {
  std::uint64_t generation = 0;
  std::uint64_t version = 0;
};

// Saves a token grant's refresh token for its user and makes the grant the current Session, in one
// job of the store's sequence; returns that Session. Clears a pending sign-out. kInvalidAuthResponse
// when the user id is not a UUID or the expiry cannot be represented. With `renewal`, nothing is
// saved and kAuthRequired returned once a sign-out has begun or advanced the session generation
// since; and when a flow has replaced the session since, nothing is saved either and the current
// Session is returned (kAuthRequired when there is none).
asio::awaitable<Result<Session>> persist_session(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                                 TokenResponse reply,
                                                 std::optional<RenewalStart> renewal = std::nullopt);

// A POST to the auth service with the key, a 20 s time-out and `body`; the 2xx reply, or a code:
// kNetworkUnavailable, kRateLimited, kAuthUnavailable (5xx, or a refresh rejection that is not
// final), kAuthRequired (a final refresh rejection), kAuthFailed.
asio::awaitable<Result<http::Response>> auth_post(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                  std::string path, json::Value body);

// The owner of the local history: none while a sign-out is pending.
asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner_in(std::shared_ptr<PlatformStore> store,
                                                                           SystemCredentials credentials);
asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner(std::shared_ptr<PlatformStore> store);

}  // namespace kestro::platform
