/*
 * Holds the signed-in account's session and gives out access tokens, letting callers who ask
 * during a renewal share its result. The session, the sign-out state and the renewal slot are
 * touched on the store's sequence, which keeps their changes in order. access_token plans there, a
 * spawned task asks the auth service, and persist_session returns to the sequence to save the
 * credentials before it changes the session in memory. Two counters decide whether a late result
 * still counts: the session generation for a sign-out, the session version for a replaced session.
 * AccountGate separately orders account flows and installation reports.
 */
#include "src/account/platform_store.h"

#include <limits>
#include <utility>

#include "base/async/oneshot.h"
#include "src/account/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

// A token grant's reply is small; anything near this is not one.
constexpr std::size_t kTokenReplyCap = 1 << 20;

// now + seconds on the host clock, or none when the instant cannot be represented.
std::optional<std::chrono::nanoseconds> later_by(std::chrono::nanoseconds now, std::uint64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  // The limit is found by division, because the product itself could overflow. With now at 0, the
  // largest 64-bit count leaves room for 9,223,372,036 seconds, some 292 years; one second more
  // gives none.
  if (now.count() < 0 || seconds > static_cast<std::uint64_t>((kMax - now.count()) / kPerSecond)) return std::nullopt;
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * kPerSecond);
}

// Reads a rejection body up to the cap: a longer body counts as empty, a broken one as what came.
asio::awaitable<std::string> rejection_body(http::Response response) {
  std::string body;
  for (;;) {
    auto next = response.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk.ok() || !*chunk) break;
    if (body.size() + (*chunk)->size() > kRefreshRejectionCap) co_return std::string();
    body += **chunk;
  }
  co_return body;
}

}  // namespace

// A renewal in flight: where it began and how its callers get its result. The task that runs it
// holds the only sender, so its callers hear of a renewal lost with it.
struct Renewal {
  RenewalStart start;
  std::optional<std::string> unsaved_refresh_token;  // the token to use instead of the stored one
  async::WatchReceiver<std::optional<Result<std::string>>> result;
  // Set when the task's frame goes, so that a slot left filled by a lost task is not joined by
  // later callers.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Reaches the store's renewal slot and waiter count for the helpers below. The slot belongs to the
// store's sequence, whereas the count is atomic and changes wherever a caller runs.
struct RenewalAccess {
  static std::shared_ptr<Renewal>& in_flight(PlatformStore& store) {
    KESTRO_ON_SEQUENCE(store.checker_);
    return store.renewal_;
  }
  static std::atomic<std::size_t>& waiters(PlatformStore& store) { return store.renewal_waiters_; }
};

asio::awaitable<AccountGate::Flow> AccountGate::flow() {
  auto locking = flows_.lock();
  auto guard = co_await std::move(locking);
  co_return Flow(this, std::move(guard));
}

// Takes the turn first and the write claim second, as try_change does. A report takes its own lock
// and then the shared side of work_, so no circle of waits arises between them.
asio::awaitable<AccountGate::Flow> AccountGate::change() {
  auto flowing = flow();
  Flow held = co_await std::move(flowing);
  auto claiming = held.exclusive();
  co_await std::move(claiming);
  co_return held;
}

// Reports take turns among themselves through reports_ and hold work_ for reading: one can run
// beside a flow, but not beside a flow that has claimed exclusive work.
asio::awaitable<AccountGate::Report> AccountGate::installation_report() {
  auto locking = reports_.lock();
  auto one = co_await std::move(locking);
  auto reading = work_.read();
  auto shared = co_await std::move(reading);
  co_return Report{std::move(one), std::move(shared)};
}

std::optional<AccountGate::Flow> AccountGate::try_flow() {
  auto guard = flows_.try_lock();
  if (!guard) return std::nullopt;
  return Flow(this, std::move(*guard));
}

std::optional<AccountGate::Flow> AccountGate::try_change() {
  auto held = try_flow();
  if (!held) return std::nullopt;
  // When the claim is not free at once, returning drops the turn taken above, so a failed try
  // leaves nothing locked.
  auto claim = work_.try_write();
  if (!claim) return std::nullopt;
  held->claim_.emplace(std::move(*claim));
  return held;
}

asio::awaitable<void> AccountGate::Flow::exclusive() {
  // A second call returns at once; asking for the write side again while holding it would wait on
  // itself.
  if (claim_) co_return;
  auto writing = gate_->work_.write();
  claim_.emplace(co_await std::move(writing));
}

asio::awaitable<bool> AccountGate::Flow::exclusive_for(std::chrono::milliseconds limit) {
  if (claim_) co_return true;
  auto writing = gate_->work_.write_for(limit);
  auto claimed = co_await std::move(writing);
  // The flow still holds its turn but no claim, so installation reports may be running beside it,
  // and the caller may ask again.
  if (!claimed.ok()) co_return false;
  claim_.emplace(std::move(claimed).value());
  co_return true;
}

Result<std::shared_ptr<PlatformStore>> PlatformStore::create(async::Runtime& runtime) {
  PlatformStoreOptions options;
  options.runtime = &runtime;
  return create(std::move(options));
}

// Secrets, clock and configuration loader have defaults; the runtime has none and must be set,
// because the constructor dereferences it. The two time-outs replace whatever the options held: 10
// seconds to connect and 150 for a request, though auth_post sets its own.
Result<std::shared_ptr<PlatformStore>> PlatformStore::create(PlatformStoreOptions options) {
  http::global_init();
  if (!options.secrets) options.secrets = secret_service();
  if (!options.clock) options.clock = &time::system_clock();
  if (!options.load_config) options.load_config = [] { return PlatformConfig::load(); };
  options.http.connect_timeout = std::chrono::seconds(10);
  options.http.timeout = std::chrono::seconds(150);
  auto client = http::client_for(options.http);
  if (!client.ok()) return Err(client.error().message);
  return std::shared_ptr<PlatformStore>(new PlatformStore(std::move(options), std::move(client).value()));
}

PlatformStore::PlatformStore(PlatformStoreOptions options, http::Client client)
    : secrets_(std::move(options.secrets)),
      client_(std::move(client)),
      clock_(options.clock),
      runtime_(options.runtime),
      load_config_(std::move(options.load_config)),
      sequence_(*options.runtime, "platform store"),
      tasks_(std::make_unique<async::TaskScope>(*options.runtime, "platform store")) {}

PlatformStore::~PlatformStore() {
  // Closing the scope may block for up to kStopOnDestroyLimit, and the last reference may be
  // dropped on a thread that must not wait. The blocking job therefore owns the scope and needs
  // nothing more from the store.
  runtime_->post_blocking([scope = std::move(tasks_)] { (void)scope->close(kStopOnDestroyLimit); });
}

std::optional<Session>& PlatformStore::session_on_sequence() {
  KESTRO_ON_SEQUENCE(checker_);
  return session_;
}

// Raises the version, which tells a renewal already under way that its session has been replaced.
// A renewal writes through session_on_sequence instead, and the version stays.
void PlatformStore::replace_session_on_sequence(std::optional<Session> session) {
  KESTRO_ON_SEQUENCE(checker_);
  session_ = std::move(session);
  ++session_version_;
}

std::uint64_t PlatformStore::session_version_on_sequence() const {
  KESTRO_ON_SEQUENCE(checker_);
  return session_version_;
}

SignedOut& PlatformStore::signed_out_on_sequence() {
  KESTRO_ON_SEQUENCE(checker_);
  return signed_out_;
}

Status PlatformStore::open_credential_work() {
  KESTRO_ON_SEQUENCE(checker_);
  if (credentials_failed_) return Err(kCredentialLockFailed);
  return {};
}

void PlatformStore::credential_work_threw() {
  KESTRO_ON_SEQUENCE(checker_);
  credentials_failed_ = true;
}

void PlatformStore::set_sign_out_pending() {
  (void)sequence_.run_sync([this] { signed_out_on_sequence().mark_pending(); });
}

bool PlatformStore::sign_out_pending() {
  auto pending = sequence_.run_sync([this] { return signed_out_on_sequence().pending(); });
  return pending.ok() && *pending;
}

void PlatformStore::remember_sign_out_marker(std::filesystem::path path) {
  (void)sequence_.run_sync([this, path = std::move(path)] { signed_out_on_sequence().set_path(path); });
}

std::optional<std::filesystem::path> PlatformStore::sign_out_marker() {
  auto path = sequence_.run_sync([this] { return signed_out_on_sequence().path(); });
  if (!path.ok()) return std::nullopt;
  return *path;
}

namespace {

asio::awaitable<void> startup_account_task(asio::awaitable<Result<json::Value>> request,
                                           async::OneshotSender<PlatformStore::StartupReply> reply) {
  auto replied = co_await std::move(request);
  (void)reply.send(PlatformStore::StartupReply{std::move(replied)});
}

}  // namespace

void PlatformStore::start_startup_account(asio::awaitable<Result<json::Value>> request) {
  auto [reply, receiver] = async::oneshot<StartupReply>();
  {
    // The receiver is stored before the task starts, so take_startup_account can find it however
    // soon the reply comes. The lock is released before spawning.
    ThreadLock lock(mutex_);
    startup_account_.emplace(std::move(receiver));
  }
  // Refused once the store stops: the reply dropped with the task ends the wait for it.
  tasks_->spawn_unless_closing(startup_account_task(std::move(request), std::move(reply)));
}

bool PlatformStore::has_startup_account() const {
  ThreadLock lock(mutex_);
  return startup_account_.has_value();
}

std::optional<async::OneshotReceiver<PlatformStore::StartupReply>> PlatformStore::take_startup_account() {
  ThreadLock lock(mutex_);
  std::optional<async::OneshotReceiver<StartupReply>> taken;
  // Swapping empties the slot, so one caller gets the receiver and the next gets none; a
  // moved-from optional would still count as filled.
  taken.swap(startup_account_);
  return taken;
}

// The steps share one deadline: with a limit of 5 seconds, 2 spent on the callback leave 3 for the
// tasks and the sequence together. A step that overruns makes the result false, but the later ones
// still run with whatever is left, down to zero. The sequence closes last because tasks may still
// need to run jobs on it while they end.
bool PlatformStore::stop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    const auto now = std::chrono::steady_clock::now();
    return now >= deadline ? std::chrono::milliseconds(0)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  };
  bool ended = true;
  auto stopping_callback = callback_.stop();
  if (!async::block_on(*runtime_, std::move(stopping_callback), left()).ok()) ended = false;
  if (!tasks_->close(left())) ended = false;
  if (!sequence_.close(left())) ended = false;
  // The start-up request ended with the scope: nobody is to wait for its reply.
  discard_startup_account();
  return ended;
}

// Turns the auth service's status into a code; a success comes back with its body unread. 429 and
// 5xx are sorted out first, since they say nothing about the token that was sent.
asio::awaitable<Result<http::Response>> auth_post(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                  std::string path, json::Value body) {
  const url::Url address = KESTRO_CO_TRY(config.endpoint(path));
  http::Request request;
  request.method = "POST";
  request.url = address.href();
  request.headers.emplace_back("apikey", config.publishable_key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write_compact(body);
  request.timeout = kAuthRequestTimeout;
  auto sending = store->client().send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Err(kNetworkUnavailable);
  http::Response response = std::move(sent).value();
  const int status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  if (status == 429) co_return Err(kRateLimited);
  if (status >= 500 && status <= 599) co_return Err(kAuthUnavailable);
  // For a refresh the difference matters: kAuthRequired makes renew_session delete the stored
  // token, while kAuthUnavailable leaves it for another try. A 401 is therefore final only when
  // refresh_rejection_is_final says so of its text; a 401 to another path ends as kAuthFailed.
  if (path == kRefreshPath && (status == 400 || status == 401 || status == 403)) {
    auto reading = rejection_body(std::move(response));
    const std::string rejection = co_await std::move(reading);
    co_return Err(std::string(refresh_rejection_is_final(rejection) ? kAuthRequired : kAuthUnavailable));
  }
  co_return Err(kAuthFailed);
}

asio::awaitable<Result<std::optional<std::string>>> read_credential(std::shared_ptr<PlatformStore> store,
                                                                    SystemCredentials credentials, std::string record) {
  CredentialWork<std::optional<std::string>> work = [record](const SystemCredentials& s) { return s.read(record); };
  auto running = with_credentials<std::optional<std::string>>(std::move(store), std::move(credentials), std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<Status> write_credential(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                         std::string record, std::string secret) {
  CredentialWork<void> work = [record, secret](const SystemCredentials& s) { return s.write_verified(record, secret); };
  auto running = with_credentials<void>(std::move(store), std::move(credentials), std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<Status> remove_credential(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                          std::string record) {
  CredentialWork<void> work = [record](const SystemCredentials& s) { return s.remove(record); };
  auto running = with_credentials<void>(std::move(store), std::move(credentials), std::move(work));
  co_return co_await std::move(running);
}

// Returns a copy made on the sequence, which does not follow later changes. None stands both for
// no session and for a job that was not run.
asio::awaitable<std::optional<Session>> current_session(std::shared_ptr<PlatformStore> store) {
  auto copy = [store] { return store->session_on_sequence(); };
  auto running = store->sequence().run(copy);
  auto session = co_await std::move(running);
  if (!session.ok()) co_return std::nullopt;
  co_return std::move(session).value();
}

namespace {

// Built outside the coroutine (rule 3 at the top of base/async/task.h).
auto replace_job(std::shared_ptr<PlatformStore> store, std::optional<Session> session) {
  return [store = std::move(store), session = std::move(session)]() mutable {
    store->replace_session_on_sequence(std::move(session));
  };
}

}  // namespace

asio::awaitable<void> replace_session(std::shared_ptr<PlatformStore> store, std::optional<Session> session) {
  auto replace = replace_job(store, std::move(session));
  auto running = store->sequence().run(std::move(replace));
  (void)co_await std::move(running);
}

namespace {

// The session a saved grant makes, at `now`.
Session session_of(TokenResponse reply, std::chrono::nanoseconds now, bool saved, const std::string& refresh) {
  Session session;
  session.access_token = std::move(reply.access_token);
  session.user = std::move(reply.user);
  // An unsaved refresh token stays with the session: plan_on_sequence retries the write, and a
  // renewal in the meantime uses it instead of the older stored one.
  if (!saved) session.unsaved_refresh_token = refresh;
  session.expires_at = later_by(now, reply.expires_in).value_or(std::chrono::nanoseconds::max());
  session.retry_save_at = now + kUnsavedTokenRetry;
  return session;
}

// The job of persist_session, on the store's sequence.
Result<Session> persist_on_sequence(PlatformStore& store, const SystemCredentials& credentials, TokenResponse reply,
                                    const codec::Uuid& owner, std::optional<RenewalStart> renewal) {
  if (renewal) {
    // A sign-out that began since clears the records: this stale result must not bring the account
    // back. A flow that replaced the session since has saved its own records.
    if (store.session_generation()->load() != renewal->generation || store.signed_out_on_sequence().pending()) {
      return Err(kAuthRequired);
    }
    // A renewal begun at version 4 that finds version 5 was overtaken by a flow: its caller gets
    // the session now in place, and the reply is dropped unsaved so that it cannot overwrite the
    // flow's records. With no session in place, the caller has to sign in.
    if (store.session_version_on_sequence() != renewal->version) {
      if (const auto& current = store.session_on_sequence()) return *current;
      return Err(kAuthRequired);
    }
  }
  const std::string refresh = reply.refresh_token;
  CredentialWork<bool> save = [&owner, &refresh](const SystemCredentials& s) {
    return save_session_credentials(s, owner, refresh);
  };
  // An error ends the job here with the session in memory untouched. A false result does not: the
  // grant is good, and the session goes on with its refresh token unsaved.
  const bool saved = KESTRO_TRY(store.credential_work_on_sequence<bool>(credentials, save));

  // Clearing comes after the save, so a save that ends in an error leaves a pending sign-out
  // pending. A marker that clear hands back is recorded as superseded; failing to write that
  // record is reported but does not undo the new session.
  if (auto left = store.signed_out_on_sequence().clear(); left && !left->empty()) {
    const std::string marker = *left;
    CredentialWork<void> supersede = [&marker](const SystemCredentials& s) {
      return s.write_verified(kSignedOutSupersededRecord, marker);
    };
    if (!store.credential_work_on_sequence<void>(credentials, supersede).ok()) {
      telemetry::report(kAuthOperation, kSignOutMarkerNotSuperseded, json::Value::object());
    }
  }
  if (!saved) telemetry::report(kAuthOperation, kRefreshTokenNotSaved, json::Value::object());
  Session session = session_of(std::move(reply), store.clock().host(), saved, refresh);
  // A renewal keeps the version, for it continues the same session. Another grant raises it, and a
  // renewal still in flight then fails the version comparison above.
  if (renewal) {
    store.session_on_sequence() = session;
  } else {
    store.replace_session_on_sequence(session);
  }
  return session;
}

// The job of persist_session, built outside the coroutine (rule 3 at the top of base/async/task.h).
auto persist_job(std::shared_ptr<PlatformStore> store, SystemCredentials credentials, TokenResponse reply,
                 codec::Uuid owner, std::optional<RenewalStart> renewal) {
  return [store = std::move(store), credentials = std::move(credentials), reply = std::move(reply), owner,
          renewal]() mutable { return persist_on_sequence(*store, credentials, std::move(reply), owner, renewal); };
}

}  // namespace

// Refuses a reply whose user id is not a UUID or whose expiry cannot be held. Saving the records
// and installing the session then form one job. `renewal` is given when the reply renews an
// existing session, and brings in the checks against late results.
asio::awaitable<Result<Session>> persist_session(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                                 TokenResponse reply, std::optional<RenewalStart> renewal) {
  auto owner = codec::Uuid::parse(reply.user.id);
  if (!owner.ok()) co_return Err(kInvalidAuthResponse);
  // An expiry the clock cannot hold is refused before anything is saved.
  if (!later_by(store->clock().host(), reply.expires_in)) co_return Err(kInvalidAuthResponse);
  auto job = persist_job(store, std::move(credentials), std::move(reply), *owner, renewal);
  auto running = store->sequence().run_apart(std::move(job));
  auto answer = co_await std::move(running);
  // The job's own error passes as it is; a job that did not run to its end is the store's failure.
  if (!answer.ok()) co_return Err(kCredentialTaskFailed);
  co_return std::move(answer).value();
}

namespace {

// What a caller of access_token found on the sequence: a token, an error, or a renewal to wait for
// (`start` when this caller starts it).
struct TokenPlan {
  std::optional<Result<std::string>> answer;
  std::shared_ptr<Renewal> renewal;
  std::optional<async::WatchSender<std::optional<Result<std::string>>>> start;
};

// Decides in one job, so two callers cannot both find the slot empty and both start a renewal. The
// order counts: a pending sign-out overrides a token that has not expired, a due retry of an
// unsaved refresh token comes next, and then the cached token is tried. Without a usable one, the
// caller joins the renewal in flight or starts a new one.
TokenPlan plan_on_sequence(PlatformStore& store, const SystemCredentials& credentials) {
  std::optional<Session>& slot = store.session_on_sequence();
  if (store.signed_out_on_sequence().pending()) {
    slot.reset();
    return TokenPlan{Result<std::string>(Err(kAuthRequired)), nullptr, std::nullopt};
  }
  const auto now = store.clock().host();
  if (slot && slot->unsaved_refresh_token && now >= slot->retry_save_at) {
    // Moved on before the write is tried, so a credential store that keeps failing is asked once
    // per kUnsavedTokenRetry and not on each request for a token.
    slot->retry_save_at = now + kUnsavedTokenRetry;
    const std::string token = *slot->unsaved_refresh_token;
    CredentialWork<void> write = [&token](const SystemCredentials& s) {
      return s.write_verified(kRefreshTokenRecord, token);
    };
    if (store.credential_work_on_sequence<void>(credentials, write).ok()) slot->unsaved_refresh_token.reset();
  }
  // A token about to expire is not handed out, as it could lapse before the request arrives. If
  // the margin were 60 seconds, a token with 50 left would be renewed and one with 70 reused.
  if (slot && slot->expires_at > now + kTokenReuseMargin) {
    return TokenPlan{Result<std::string>(slot->access_token), nullptr, std::nullopt};
  }
  const std::uint64_t generation = store.session_generation()->load();
  std::shared_ptr<Renewal>& in_flight = RenewalAccess::in_flight(store);
  // A renewal from before a sign-out carries an older generation and is not joined, since
  // persist_on_sequence refuses its result. One whose task has ended is passed over too, as it may
  // have been lost without a result.
  if (in_flight && in_flight->start.generation == generation && !in_flight->ended->load()) {
    return TokenPlan{std::nullopt, in_flight, std::nullopt};
  }
  auto [sender, receiver] = async::watch<std::optional<Result<std::string>>>(std::nullopt);
  in_flight = std::make_shared<Renewal>(Renewal{RenewalStart{generation, store.session_version_on_sequence()},
                                                slot ? slot->unsaved_refresh_token : std::nullopt, receiver});
  return TokenPlan{std::nullopt, in_flight, std::move(sender)};
}

// The renewal itself: the refresh token, the auth service, the new session.
asio::awaitable<Result<std::string>> renew_session(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                   SystemCredentials credentials, std::shared_ptr<Renewal> renewal,
                                                   bool report) {
  std::string refresh;
  if (renewal->unsaved_refresh_token) {
    refresh = *renewal->unsaved_refresh_token;
  } else {
    auto reading = read_credential(store, credentials, std::string(kRefreshTokenRecord));
    auto read = co_await std::move(reading);
    const std::optional<std::string> stored = KESTRO_CO_TRY(std::move(read));
    if (!stored) co_return Err(kAuthRequired);
    refresh = *stored;
  }

  json::Value body{{"refresh_token", refresh}};
  auto posting = auth_post(store, config, std::string(kRefreshPath), std::move(body));
  auto posted = co_await std::move(posting);
  if (!posted.ok()) {
    // Other errors, such as a 503 or a broken connection, pass on with the session and records
    // left in place, so the next request for a token can try again.
    if (posted.error() != kAuthRequired) co_return Err(std::move(posted).error());
    if (report) {
      telemetry::report(kAuthOperation, kRefreshTokenRejected, json::Value::object());
    } else {
      telemetry::notice(kAuthOperation, kRefreshTokenAlreadyEnded, json::Value::object());
    }
    const RenewalStart start = renewal->start;
    CredentialWork<void> forget = [store, start](const SystemCredentials& s) -> Status {
      // The session a flow put in since is not this one.
      if (store->session_version_on_sequence() == start.version) store->session_on_sequence().reset();
      KESTRO_TRY(s.remove(kLocalHistoryOwnerRecord));
      return s.remove(kRefreshTokenRecord);
    };
    auto forgetting = with_credentials<void>(store, credentials, std::move(forget));
    auto forgotten = co_await std::move(forgetting);
    KESTRO_CO_TRY(std::move(forgotten));
    co_return Err(kAuthRequired);
  }

  http::Response response = std::move(posted).value();
  auto reading = response.read_all(kTokenReplyCap);
  auto text = co_await std::move(reading);
  if (!text.ok()) co_return Err(kInvalidAuthResponse);
  auto grant = json::from_text<TokenResponse>(*text);
  if (!grant.ok()) co_return Err(kInvalidAuthResponse);
  // The start travels along so that persist_session can drop a result that was overtaken. The
  // token returned below may then be the one of the flow that overtook it, not the one just
  // granted.
  auto persisting = persist_session(store, credentials, std::move(grant).value(), renewal->start);
  auto persisted = co_await std::move(persisting);
  const Session session = KESTRO_CO_TRY(std::move(persisted));
  co_return session.access_token;
}

// The task that runs a renewal for every caller waiting on it.
asio::awaitable<void> renewal_task(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                   SystemCredentials credentials, std::shared_ptr<Renewal> renewal,
                                   async::WatchSender<std::optional<Result<std::string>>> result, bool report) {
  // Declared before the first wait, so its destructor sets the flag also when the frame is
  // destroyed while suspended.
  struct Ended {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Ended() { ended->store(true); }
  } ended{renewal->ended};
  auto renewing = renew_session(store, std::move(config), std::move(credentials), renewal, report);
  auto renewed = co_await std::move(renewing);
  // Empties the slot before the result is sent, and only while it still holds this renewal: after
  // a sign-out a newer one may have taken its place. Callers arriving in between plan afresh from
  // the session just saved.
  auto forget = [store, renewal] {
    std::shared_ptr<Renewal>& in_flight = RenewalAccess::in_flight(*store);
    if (in_flight == renewal) in_flight.reset();
  };
  auto forgetting = store->sequence().run(forget);
  (void)co_await std::move(forgetting);
  (void)result.send_replace(std::move(renewed));
}

// Waits for the renewal's result; kAuthUnavailable when its task was lost.
asio::awaitable<Result<std::string>> renewal_result(async::WatchReceiver<std::optional<Result<std::string>>> result) {
  for (;;) {
    // The value is looked at before waiting, since the renewal may have finished before this
    // caller came and no further change would follow.
    std::optional<Result<std::string>> seen = *result.borrow_and_update();
    if (seen) co_return std::move(*seen);
    auto changing = result.changed();
    auto changed = co_await std::move(changing);
    if (!changed.ok()) co_return Err(kAuthUnavailable);
  }
}

}  // namespace

asio::awaitable<Result<std::string>> access_token_reporting(std::shared_ptr<PlatformStore> store,
                                                            PlatformConfig config, SystemCredentials credentials,
                                                            bool report) {
  auto planning = [store, credentials] { return plan_on_sequence(*store, credentials); };
  auto running = store->sequence().run(planning);
  auto plan = co_await std::move(running);
  if (!plan.ok()) co_return Err(kAuthUnavailable);
  if (plan->answer) co_return std::move(*plan->answer);
  async::WatchReceiver<std::optional<Result<std::string>>> result = plan->renewal->result;
  // The caller that starts the renewal waits like the others, but the work belongs to the store's
  // scope: if that caller gives up, the renewal goes on for the rest.
  if (plan->start) {
    auto task = renewal_task(store, std::move(config), std::move(credentials), plan->renewal, std::move(*plan->start),
                             report);
    // Refused once the store stops: the task holds the renewal's only sender, so the wait below
    // ends as a renewal lost.
    store->tasks().spawn_unless_closing(std::move(task));
    auto waiting = renewal_result(std::move(result));
    co_return co_await std::move(waiting);
  }
  // Counts the callers waiting on a renewal someone else began; the one that starts it has
  // returned above. Leave takes the count back also when the wait is cancelled, and the store held
  // by this coroutine keeps the counter alive.
  std::atomic<std::size_t>& waiters = RenewalAccess::waiters(*store);
  ++waiters;
  struct Leave {
    std::atomic<std::size_t>& waiters;
    ~Leave() { --waiters; }
  } leave{waiters};
  auto waiting = renewal_result(std::move(result));
  co_return co_await std::move(waiting);
}

asio::awaitable<Result<std::string>> access_token(std::shared_ptr<PlatformStore> store, PlatformConfig config) {
  SystemCredentials credentials = store->credentials(config);
  auto getting = access_token_reporting(std::move(store), std::move(config), std::move(credentials), true);
  co_return co_await std::move(getting);
}

asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner_in(std::shared_ptr<PlatformStore> store,
                                                                           SystemCredentials credentials) {
  CredentialWork<std::optional<codec::Uuid>> read = [store](const SystemCredentials& s)
      -> Result<std::optional<codec::Uuid>> {
    // Checked in the same job as the reading, so a sign-out cannot be marked between the two.
    // While one is pending the owner counts as none, even if the record still exists.
    if (store->signed_out_on_sequence().pending()) return std::optional<codec::Uuid>();
    return read_local_history_owner(s);
  };
  auto reading = with_credentials<std::optional<codec::Uuid>>(store, std::move(credentials), std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner(std::shared_ptr<PlatformStore> store) {
  const PlatformConfig config = KESTRO_CO_TRY(store->load_config());
  SystemCredentials credentials = store->credentials(config);
  auto reading = local_history_owner_in(std::move(store), std::move(credentials));
  co_return co_await std::move(reading);
}

}  // namespace kestro::platform
