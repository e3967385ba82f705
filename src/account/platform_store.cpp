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
  if (now.count() < 0 || seconds > static_cast<std::uint64_t>((kMax - now.count()) / kPerSecond)) return std::nullopt;
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * kPerSecond);
}

// Reads a rejection body up to the cap: a longer body counts as empty, a broken one as what came.
asio::awaitable<std::string> rejection_body(http::Response response) {
  std::string body;
  for (;;) {
    auto next_chunk_call = response.next_chunk();
    auto chunk = co_await std::move(next_chunk_call);
    if (!chunk.ok() || !*chunk) break;
    if (body.size() + (*chunk)->size() > kRefreshRejectionCap) co_return std::string();
    body += **chunk;
  }
  co_return body;
}

}  // namespace

Result<std::shared_ptr<PlatformStore>> PlatformStore::create(async::Runtime& runtime) {
  PlatformStoreOptions options;
  options.runtime = &runtime;
  return create(std::move(options));
}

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
      scope_(std::make_shared<async::TaskScope>(*runtime_, "platform")) {}

PlatformStore::~PlatformStore() {
  // The last holder of the store may be a task ending on an asynchronous worker, where a scope
  // cannot wait for its tasks: the blocking pool closes it then.
  if (runtime_->on_async_worker()) runtime_->post_blocking([scope = std::move(scope_)]() mutable { scope.reset(); });
}

void PlatformStore::set_startup_account(async::JoinHandle<Result<json::Value>> handle) {
  std::lock_guard lock(mutex_);
  startup_account_.reset();
  startup_account_.emplace(std::move(handle));
}

bool PlatformStore::has_startup_account() const {
  std::lock_guard lock(mutex_);
  return startup_account_.has_value();
}

void PlatformStore::track_background(async::JoinHandle<void> handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(background_, [](const async::JoinHandle<void>& running) { return running.is_finished(); });
  background_.push_back(std::move(handle));
}

void PlatformStore::discard_startup_account() {
  auto taken = take_startup_account();
  if (!taken) return;
  std::lock_guard lock(mutex_);
  std::erase_if(discarded_, [](const auto& running) { return running.is_finished(); });
  discarded_.push_back(std::move(*taken));
}

asio::awaitable<void> PlatformStore::join_background() {
  std::vector<async::JoinHandle<void>> running;
  std::vector<async::JoinHandle<Result<json::Value>>> discarded;
  {
    std::lock_guard lock(mutex_);
    running.swap(background_);
    discarded.swap(discarded_);
  }
  for (auto& handle : running) {
    auto joining = handle.join();
    (void)co_await std::move(joining);
  }
  for (auto& handle : discarded) {
    auto joining = handle.join();
    (void)co_await std::move(joining);
  }
}

void PlatformStore::stop_startup_account(std::chrono::milliseconds limit) {
  auto handle = take_startup_account();
  if (!handle) return;
  handle->cancel();
  (void)async::block_on(*runtime_, handle->join(), limit);
}

void PlatformStore::stop(std::chrono::milliseconds limit) {
  stop_startup_account(limit);
  (void)scope_->close(limit);
}

std::optional<async::JoinHandle<Result<json::Value>>> PlatformStore::take_startup_account() {
  std::lock_guard lock(mutex_);
  std::optional<async::JoinHandle<Result<json::Value>>> taken;
  taken.swap(startup_account_);
  return taken;
}

asio::awaitable<Result<http::Response>> auth_post(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                  std::string path, json::Value body) {
  auto address = config.endpoint(path);
  if (!address.ok()) co_return Err(address.error());
  http::Request request;
  request.method = "POST";
  request.url = address->href();
  request.headers.emplace_back("apikey", config.publishable_key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write_compact(body);
  request.timeout = kAuthRequestTimeout;
  auto client_call = store->client().send(std::move(request));
  auto sent = co_await std::move(client_call);
  if (!sent.ok()) co_return Err(std::string(kNetworkUnavailable));
  http::Response response = std::move(sent).value();
  const int status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  if (status == 429) co_return Err(std::string(kRateLimited));
  if (status >= 500 && status <= 599) co_return Err(std::string(kAuthUnavailable));
  if (path == kRefreshPath && (status == 400 || status == 401 || status == 403)) {
    auto rejection_body_call = rejection_body(std::move(response));
    const std::string rejection = co_await std::move(rejection_body_call);
    co_return Err(std::string(refresh_rejection_is_final(rejection) ? kAuthRequired : kAuthUnavailable));
  }
  co_return Err(std::string(kAuthFailed));
}

asio::awaitable<Result<Session>> persist_session(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                                 TokenResponse reply, std::optional<std::uint64_t> generation) {
  auto owner = codec::Uuid::parse(reply.user.id);
  if (!owner.ok()) co_return Err(std::string(kInvalidAuthResponse));
  // An expiry the clock cannot hold is refused before anything is saved.
  if (!later_by(store->clock().host(), reply.expires_in)) co_return Err(std::string(kInvalidAuthResponse));

  const codec::Uuid owner_id = *owner;
  const std::string refresh = reply.refresh_token;
  CredentialWork<bool> save = [store, generation, owner_id, refresh](const SystemCredentials& s) -> Result<bool> {
    // Checked under the credential lock, which sign-out also holds while it clears the records:
    // either this save comes first and the sign-out removes it, or the sign-out came first and
    // this stale result is dropped.
    if (generation && (store->session_generation()->load() != *generation || store->signed_out().pending())) {
      return Err(std::string(kAuthRequired));
    }
    return save_session_credentials(s, owner_id, refresh);
  };
  auto with_credentials_call = with_credentials<bool>(store, credentials, std::move(save));
  auto saved = co_await std::move(with_credentials_call);
  if (!saved.ok()) co_return Err(std::move(saved).error());

  if (auto left = store->signed_out().clear(); left && !left->empty()) {
    const std::string marker = *left;
    CredentialWork<void> supersede = [marker](const SystemCredentials& s) {
      return s.write_verified(kSignedOutSupersededRecord, marker);
    };
    auto with_credentials_call_2 = with_credentials<void>(store, credentials, std::move(supersede));
    auto superseded = co_await std::move(with_credentials_call_2);
    if (!superseded.ok()) telemetry::report(kAuthOperation, kSignOutMarkerNotSuperseded, json::Value::object());
  }

  Session session;
  session.access_token = std::move(reply.access_token);
  session.user = std::move(reply.user);
  if (!*saved) {
    telemetry::report(kAuthOperation, kRefreshTokenNotSaved, json::Value::object());
    session.unsaved_refresh_token = refresh;
  }
  const auto now = store->clock().host();
  session.expires_at = later_by(now, reply.expires_in).value_or(std::chrono::nanoseconds::max());
  session.retry_save_at = now + kUnsavedTokenRetry;
  co_return session;
}

asio::awaitable<Result<std::string>> access_token_reporting(std::shared_ptr<PlatformStore> store,
                                                            PlatformConfig config, SystemCredentials credentials,
                                                            std::optional<Session>* slot, bool report) {
  if (store->signed_out().pending()) {
    slot->reset();
    co_return Err(std::string(kAuthRequired));
  }
  const auto now = store->clock().host();
  if (*slot && (*slot)->unsaved_refresh_token && now >= (*slot)->retry_save_at) {
    (*slot)->retry_save_at = now + kUnsavedTokenRetry;
    const std::string token = *(*slot)->unsaved_refresh_token;
    CredentialWork<void> write = [token](const SystemCredentials& s) {
      return s.write_verified(kRefreshTokenRecord, token);
    };
    auto with_credentials_call = with_credentials<void>(store, credentials, std::move(write));
    auto written = co_await std::move(with_credentials_call);
    if (written.ok()) (*slot)->unsaved_refresh_token.reset();
  }
  if (*slot && (*slot)->expires_at > now + kTokenReuseMargin) co_return (*slot)->access_token;

  std::string refresh;
  if (*slot && (*slot)->unsaved_refresh_token) {
    refresh = *(*slot)->unsaved_refresh_token;
  } else {
    auto read_credential_call = read_credential(credentials, std::string(kRefreshTokenRecord));
    auto stored = co_await std::move(read_credential_call);
    if (!stored.ok()) co_return Err(std::move(stored).error());
    if (!*stored) co_return Err(std::string(kAuthRequired));
    refresh = **stored;
  }

  // The session's generation when this renewal began: a sign-out while it runs makes its result
  // stale, and a stale result must not bring the signed-out account back.
  const std::uint64_t generation = store->session_generation()->load();
  json::Value body{{"refresh_token", refresh}};
  auto auth_post_call = auth_post(store, config, std::string(kRefreshPath), std::move(body));
  auto posted = co_await std::move(auth_post_call);
  if (!posted.ok()) {
    if (posted.error() != kAuthRequired) co_return Err(std::move(posted).error());
    if (report) {
      telemetry::report(kAuthOperation, kRefreshTokenRejected, json::Value::object());
    } else {
      telemetry::notice(kAuthOperation, kRefreshTokenAlreadyEnded, json::Value::object());
    }
    slot->reset();
    CredentialWork<void> forget = [](const SystemCredentials& s) -> Status {
      KESTRO_TRY(s.remove(kLocalHistoryOwnerRecord));
      return s.remove(kRefreshTokenRecord);
    };
    auto with_credentials_call_2 = with_credentials<void>(store, credentials, std::move(forget));
    auto forgotten = co_await std::move(with_credentials_call_2);
    if (!forgotten.ok()) co_return Err(std::move(forgotten).error());
    co_return Err(std::string(kAuthRequired));
  }

  http::Response response = std::move(posted).value();
  auto read_all_call = response.read_all(kTokenReplyCap);
  auto text = co_await std::move(read_all_call);
  if (!text.ok()) co_return Err(std::string(kInvalidAuthResponse));
  auto grant = json::from_text<TokenResponse>(*text);
  if (!grant.ok()) co_return Err(std::string(kInvalidAuthResponse));
  auto persist_session_call = persist_session(store, credentials, std::move(grant).value(), generation);
  auto session = co_await std::move(persist_session_call);
  if (!session.ok()) co_return Err(std::move(session).error());
  *slot = std::move(session).value();
  co_return (*slot)->access_token;
}

namespace {

asio::awaitable<Result<std::string>> renewal_task(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                  SystemCredentials credentials) {
  auto guard = co_await store->session().lock();
  std::optional<Session>& slot = *guard;
  auto access_token_reporting_call = access_token_reporting(store, std::move(config), std::move(credentials), &slot, true);
  co_return co_await std::move(access_token_reporting_call);
}

// The renewal in the store's scope hands its result over; a renewal that never ends (it threw,
// or the store stopped) drops `sender` unsent.
asio::awaitable<void> deliver_renewal(asio::awaitable<Result<std::string>> renewal,
                                      async::OneshotSender<Result<std::string>> sender) {
  auto token = co_await std::move(renewal);
  (void)sender.send(std::move(token));
}

}  // namespace

asio::awaitable<Result<std::string>> detached_access_token(std::shared_ptr<PlatformStore> store,
                                                           PlatformConfig config, SystemCredentials credentials) {
  auto task = renewal_task(store, std::move(config), std::move(credentials));
  auto [sender, receiver] = async::oneshot<Result<std::string>>();
  auto delivering = deliver_renewal(std::move(task), std::move(sender));
  if (!store->scope().spawn(std::move(delivering))) co_return Err(std::string(kAuthUnavailable));
  auto receiving = receiver.recv();
  auto token = co_await std::move(receiving);
  if (!token.ok()) co_return Err(std::string(kAuthUnavailable));
  co_return std::move(token).value();
}

asio::awaitable<Result<std::string>> access_token(std::shared_ptr<PlatformStore> store, PlatformConfig config) {
  SystemCredentials credentials = store->credentials(config);
  auto detached_access_token_call = detached_access_token(std::move(store), std::move(config), std::move(credentials));
  co_return co_await std::move(detached_access_token_call);
}

asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner_in(std::shared_ptr<PlatformStore> store,
                                                                           SystemCredentials credentials) {
  if (store->signed_out().pending()) co_return std::optional<codec::Uuid>();
  CredentialWork<std::optional<codec::Uuid>> read = [](const SystemCredentials& s) {
    return read_local_history_owner(s);
  };
  auto with_credentials_call = with_credentials<std::optional<codec::Uuid>>(store, std::move(credentials), std::move(read));
  co_return co_await std::move(with_credentials_call);
}

asio::awaitable<Result<std::optional<codec::Uuid>>> local_history_owner(std::shared_ptr<PlatformStore> store) {
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  SystemCredentials credentials = store->credentials(*config);
  auto local_history_owner_in_call = local_history_owner_in(std::move(store), std::move(credentials));
  co_return co_await std::move(local_history_owner_in_call);
}

}  // namespace kestro::platform
