#include "src/platform/account_deletion.h"

// GCC 12 pairs Asio's sized coroutine-frame operator delete with the wrong operator new after
// inlining some coroutine frames and warns (GCC bug 109224, fixed in GCC 13); the pair is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "base/async/task.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/account/tokens.h"
#include "src/appconfig/app_config.h"
#include "src/names/version.h"
#include "src/platform/identities.h"
#include "src/platform/local_cleanup.h"
#include "src/platform/sign_out.h"

namespace kestro::platform {
namespace {

Status emit_account_changed(const PlatformContext& context) {
  if (!context.emit) return Err(std::string(kAccountEventFailed));
  if (!context.emit(kAccountChangedEvent, nullptr).ok()) return Err(std::string(kAccountEventFailed));
  return {};
}

// The account changed: the start-up request's reply no longer applies, and the windows hear of it.
Status account_changed(const std::shared_ptr<PlatformStore>& store, const PlatformContext& context) {
  store->discard_startup_account();
  return emit_account_changed(context);
}

std::optional<codec::Uuid> uuid_member(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto parsed = codec::Uuid::parse(found->get_ref<const std::string&>());
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

std::optional<bool> bool_member(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

asio::awaitable<Status> save_receipt(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                     Receipt receipt) {
  auto writing = write_credential(std::move(store), std::move(credentials), std::string(kAccountDeletionRecord),
                                  receipt.to_text());
  co_return co_await std::move(writing);
}

// The e-mail address of `owner`, who must be the signed-in account: read from the auth service.
asio::awaitable<Result<std::string>> owner_email(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                 codec::Uuid owner) {
  auto made = co_await owner_transport(store, owner);
  if (!made.ok()) co_return Err(std::move(made).error());
  auto identity = co_await status(made->client, config, made->access_token, owner);
  if (!identity.ok()) co_return Err(std::move(identity).error());
  if (!identity->email || identity->email->empty()) co_return Err(std::string(kEmailRequired));
  co_return *identity->email;
}

// The receipt record, or none; the store's error.
asio::awaitable<Result<std::optional<std::string>>> read_receipt(std::shared_ptr<PlatformStore> store,
                                                                 SystemCredentials credentials) {
  auto reading = read_credential(std::move(store), std::move(credentials), std::string(kAccountDeletionRecord));
  co_return co_await std::move(reading);
}

bool six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// stop_session, the analysis and the cloud actions; unlike sign-out, the first failure ends the
// deletion. A stopped listen session's cloud end runs on by itself.
Status stop_running_work(const PlatformContext& context, async::TaskScope& tasks) {
  if (!context.account_work) return {};
  AccountWorkHost::ListenStop stop = context.account_work->stop_listen();
  if (stop.end_cloud) (void)tasks.spawn(stop.end_cloud());
  if (!stop.stopped.ok()) return stop.stopped;
  (void)context.account_work->cancel_capture_analysis();
  return context.account_work->cancel_cloud_actions();
}

// The checked code's session: the auth service's verify reply for `email`.
asio::awaitable<Result<TokenResponse>> verify_code(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                   std::string email, std::string code) {
  json::Value body{{"email", std::move(email)}, {"token", std::move(code)}, {"type", "email"}};
  auto posted = co_await auth_post(store, std::move(config), "auth/v1/verify", std::move(body));
  if (!posted.ok()) co_return Err(std::move(posted).error());
  auto text = co_await read_body(std::move(posted).value());
  if (!text.ok()) co_return Err(std::string(kInvalidPlatformResponse));
  auto grant = json::from_text<TokenResponse>(*text);
  if (!grant.ok()) co_return Err(std::string(kInvalidPlatformResponse));
  co_return std::move(grant).value();
}

// The clean-up's own answer, kept apart from a failure of the worker task.
struct CleanupAnswer {
  Status result;
};

asio::awaitable<Result<CleanupAnswer>> run_clear_local(PlatformContext context, codec::Uuid owner) {
  std::optional<storage::SessionsContext> sessions = context.deletion ? context.deletion->sessions() : std::nullopt;
  auto job = [sessions = std::move(sessions), owner] { return CleanupAnswer{clear_local(sessions, owner)}; };
  auto answer = co_await async::run_blocking(std::move(job));
  if (!answer.ok()) co_return Err(std::string(kDeletionFailed));
  co_return std::move(answer).value();
}

}  // namespace

Receipt Receipt::make(const codec::Uuid& owner, std::uint64_t now) {
  Receipt receipt;
  receipt.id = codec::Uuid::v4();
  receipt.owner = owner;
  receipt.secret = codec::Uuid::v4().to_simple_string() + codec::Uuid::v4().to_simple_string();
  receipt.created_at = now;
  return receipt;
}

std::optional<Receipt> Receipt::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value& object = *value;
  auto id = uuid_member(object, "id");
  auto owner = uuid_member(object, "owner");
  auto secret = object.find("secret");
  auto accepted = bool_member(object, "accepted");
  auto cleaned = bool_member(object, "local_cleaned");
  auto created = object.find("created_at");
  if (!id || !owner || !accepted || !cleaned || secret == object.end() || !secret->is_string() ||
      created == object.end() || !created->is_number_unsigned()) {
    return std::nullopt;
  }
  Receipt receipt;
  receipt.id = *id;
  receipt.owner = *owner;
  receipt.secret = secret->get<std::string>();
  receipt.accepted = *accepted;
  receipt.local_cleaned = *cleaned;
  receipt.created_at = created->get<std::uint64_t>();
  return receipt;
}

std::string Receipt::to_text() const {
  json::Value value{{"id", id.to_string()},         {"owner", owner.to_string()},
                    {"secret", secret},             {"accepted", accepted},
                    {"local_cleaned", local_cleaned}, {"created_at", created_at}};
  return json::write_compact(value);
}

std::optional<DeletionStatus> DeletionStatus::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto id = uuid_member(*value, "id");
  auto phase = value->find("phase");
  if (!id || phase == value->end() || !phase->is_string()) return std::nullopt;
  DeletionStatus status{*id, phase->get<std::string>(), std::nullopt};
  auto code = value->find("error_code");
  if (code != value->end() && !code->is_null()) {
    if (!code->is_string()) return std::nullopt;
    status.error_code = code->get<std::string>();
  }
  return status;
}

json::Value DeletionStatus::to_json() const {
  return json::Value{{"id", id.to_string()},
                     {"phase", phase},
                     {"error_code", error_code ? json::Value(*error_code) : json::Value(nullptr)}};
}

asio::awaitable<Result<DeletionStatus>> remote_status(http::Client client, PlatformConfig config, Receipt receipt) {
  auto address = config.endpoint(std::string(kDeletionStatusPath) + receipt.id.to_string());
  if (!address.ok()) co_return Err(std::string(kInvalidPlatformPath));
  // The platform's headers in their order, without Authorization: the secret is the credential,
  // so the status can be asked for after the account's sign-in is gone.
  http::Request request;
  request.method = "POST";
  request.url = address->href();
  request.headers.emplace_back("X-Kestro-API-Version", std::string(kApiVersion));
  request.headers.emplace_back("X-Kestro-App-Version", std::string(names::kVersion));
  request.headers.emplace_back("X-Kestro-Platform", std::string(kPlatformName));
  request.headers.emplace_back("apikey", config.publishable_key);
  request.headers.emplace_back("x-region", config.region);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write_compact(json::Value{{"receipt", receipt.secret}});
  request.timeout = kDeletionStatusTimeout;
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return Err(std::string(kNetworkUnavailable));
  const int code = sent->status();
  if (code == 404) co_return Err(std::string(kDeletionNotFound));
  if (code < 200 || code > 299) co_return Err(std::string(kDeletionUnavailable));
  auto body = co_await read_body(std::move(sent).value());
  if (!body.ok()) co_return Err(std::move(body).error());
  auto status = DeletionStatus::parse(*body);
  if (!status) co_return Err(std::string(kInvalidPlatformResponse));
  co_return std::move(*status);
}

asio::awaitable<Status> clear_session(PlatformContext context, std::shared_ptr<PlatformStore> store,
                                      PlatformConfig config, codec::Uuid owner) {
  CredentialWork<bool> work = [owner, store](const SystemCredentials& s) -> Result<bool> {
    auto named = s.read(kLocalHistoryOwnerRecord);
    if (!named.ok()) return Err(std::move(named).error());
    // Byte for byte: a record in another form names, for this purpose, another account.
    if (!*named || **named != owner.to_string()) return false;
    for (std::string_view record : {kRefreshTokenRecord, kLoginAttemptRecord, kLocalHistoryOwnerRecord}) {
      KESTRO_TRY(s.remove(record));
    }
    store->replace_session_on_sequence(std::nullopt);
    return true;
  };
  auto removed = co_await with_credentials<bool>(store, store->credentials(config), std::move(work));
  if (!removed.ok()) co_return Err(std::move(removed).error());
  if (!*removed) co_return Status{};
  remove_account_cache(context);
  co_return Status{};
}

asio::awaitable<Result<json::Value>> account_deletion_code(PlatformContext context, codec::Uuid owner) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto shared = co_await store->gate().work();
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  auto existing = co_await read_receipt(store, store->credentials(*config));
  if (!existing.ok()) co_return Err(std::move(existing).error());
  if (*existing) co_return Err(std::string(kDeletionPending));

  auto email = co_await owner_email(store, *config, owner);
  if (!email.ok()) co_return Err(std::move(email).error());
  json::Value body{{"email", *email}, {"create_user", false}};
  auto sent = co_await auth_post(store, *config, "auth/v1/otp", std::move(body));
  if (!sent.ok()) co_return Err(std::move(sent).error());
  co_return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> account_confirm_deletion(PlatformContext context, codec::Uuid owner,
                                                              std::string code) {
  if (!six_digits(code)) co_return Err(std::string(kInvalidCode));
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto changing = co_await store->gate().flow();

  // Running account work is told to stop before the flow claims the account exclusively.
  if (Status stopped = stop_running_work(context, store->tasks()); !stopped.ok()) {
    co_return Err(std::move(stopped).error());
  }
  co_await changing.exclusive();

  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  SystemCredentials credentials = store->credentials(*config);
  auto existing = co_await read_receipt(store, credentials);
  if (!existing.ok()) co_return Err(std::move(existing).error());
  if (*existing) co_return Err(std::string(kDeletionPending));

  auto email = co_await owner_email(store, *config, owner);
  if (!email.ok()) co_return Err(std::move(email).error());
  auto grant = co_await verify_code(store, *config, *email, code);
  if (!grant.ok()) co_return Err(std::move(grant).error());
  auto verified = codec::Uuid::parse(grant->user.id);
  if (!verified.ok() || *verified != owner) co_return Err(std::string(kAccountChanged));

  // The fresh verification's session is kept as a sign-in keeps one: until the platform accepts
  // the deletion the account stays signed in with it.
  auto session = co_await persist_session(store, credentials, std::move(grant).value());
  if (!session.ok()) co_return Err(std::move(session).error());

  auto now = now_seconds(store->clock());
  if (!now.ok()) co_return Err(std::move(now).error());
  Receipt receipt = Receipt::make(owner, *now);
  if (Status done = co_await save_receipt(store, credentials, receipt); !done.ok()) co_return Err(std::move(done).error());

  auto made = co_await transport(store);
  if (!made.ok()) co_return Err(std::move(made).error());
  json::Value body{{"id", receipt.id.to_string()}, {"receipt", receipt.secret}};
  auto requested = co_await json_request(std::move(made).value(), "POST", std::string(kDeletionsPath), std::move(body));
  if (!requested.ok()) {
    // The requested receipt stays: status calls find out whether the platform received it.
    const Status told = account_changed(store, context);
    if (!told.ok()) co_return Err(told.error());
    co_return Err(std::move(requested).error());
  }

  receipt.accepted = true;
  if (Status done = co_await save_receipt(store, credentials, receipt); !done.ok()) co_return Err(std::move(done).error());
  if (Status done = co_await clear_session(context, store, *config, owner); !done.ok()) {
    co_return Err(std::move(done).error());
  }
  if (Status told = account_changed(store, context); !told.ok()) co_return Err(std::move(told).error());
  co_return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> account_deletion_status(PlatformContext context) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  SystemCredentials credentials = store->credentials(*config);
  // Polling without a receipt costs one read and waits for no other account work.
  auto first = co_await read_receipt(store, credentials);
  if (!first.ok()) co_return Err(std::move(first).error());
  if (!*first) co_return json::Value(nullptr);

  auto changing = co_await store->gate().change();
  auto text = co_await read_receipt(store, credentials);
  if (!text.ok()) co_return Err(std::move(text).error());
  if (!*text) co_return json::Value(nullptr);
  std::optional<Receipt> receipt = Receipt::parse(**text);
  if (!receipt) co_return Err(std::string(kDeletionFailed));

  auto status = co_await remote_status(store->client(), *config, *receipt);
  if (!status.ok()) {
    if (status.error() == kDeletionNotFound && !receipt->accepted) {
      // The request never reached the platform: the user has to confirm the deletion again.
      co_return DeletionStatus{receipt->id, std::string(kPhaseUnconfirmed), std::string(kReauthRequired)}.to_json();
    }
    co_return Err(std::move(status).error());
  }
  if (status->id != receipt->id) co_return Err(std::string(kDeletionFailed));

  if (!receipt->accepted) {
    receipt->accepted = true;
    if (Status done = co_await save_receipt(store, credentials, *receipt); !done.ok()) co_return Err(std::move(done).error());
  }
  if (Status done = co_await clear_session(context, store, *config, receipt->owner); !done.ok()) {
    co_return Err(std::move(done).error());
  }

  if (status->phase == kPhaseCompleted && !receipt->local_cleaned) {
    // Without the application's stores (never in a running application) the clean-up fails and
    // is reported as such.
    std::optional<async::MutexGuard<>> library;
    if (context.deletion) library.emplace(co_await context.deletion->library_write().lock());
    auto cleaned = co_await run_clear_local(context, receipt->owner);
    if (!cleaned.ok()) co_return Err(std::move(cleaned).error());
    if (!cleaned->result.ok()) {
      // Reported as a phase, not an error, so that the front end keeps asking and the next call
      // runs the clean-up again.
      DeletionStatus pending = *status;
      pending.phase = std::string(kPhaseLocalCleanup);
      pending.error_code = std::string(kLocalDeleteFailed);
      co_return pending.to_json();
    }
    receipt->local_cleaned = true;
    if (Status done = co_await save_receipt(store, credentials, *receipt); !done.ok()) co_return Err(std::move(done).error());
  }
  co_return status->to_json();
}

asio::awaitable<Result<json::Value>> account_dismiss_deletion(PlatformContext context) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(std::string(kPlatformNotConfigured));
  auto changing = co_await store->gate().change();
  auto config = store->load_config();
  if (!config.ok()) co_return Err(std::move(config).error());
  SystemCredentials credentials = store->credentials(*config);
  auto text = co_await read_receipt(store, credentials);
  if (!text.ok()) co_return Err(std::move(text).error());
  if (!*text) co_return json::Value(nullptr);
  std::optional<Receipt> receipt = Receipt::parse(**text);
  if (!receipt) co_return Err(std::string(kDeletionFailed));

  auto status = co_await remote_status(store->client(), *config, *receipt);
  bool forget = false;
  if (status.ok()) {
    forget = status->phase == kPhaseCompleted && receipt->local_cleaned;
  } else if (status.error() == kDeletionNotFound && !receipt->accepted) {
    auto now = now_seconds(store->clock());
    if (!now.ok()) co_return Err(std::move(now).error());
    const std::uint64_t age = *now > receipt->created_at ? *now - receipt->created_at : 0;
    forget = age > kUnconfirmedReceiptAge;
  }
  if (!forget) co_return Err(std::string(kDeletionPending));

  if (Status done = co_await remove_credential(store, credentials, std::string(kAccountDeletionRecord)); !done.ok()) {
    co_return Err(std::move(done).error());
  }
  if (Status told = account_changed(store, context); !told.ok()) co_return Err(std::move(told).error());
  co_return json::Value(nullptr);
}

}  // namespace kestro::platform
