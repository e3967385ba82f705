/*
 * Takes an account deletion from the mailed code to the removal of the local history, with one
 * receipt in the credential store linking the steps. A code is mailed and checked, the receipt is
 * saved, and only then is the platform asked to delete the account; later status calls use the
 * receipt's id and secret to follow the work. Two flags in the receipt, accepted and
 * local_cleaned, record how far it got, so a status call after an interruption carries on from
 * there. While a receipt is stored, neither a new code nor a new confirmation goes through, and
 * dismissing it is what ends the flow.
 */
#include "src/platform/account_deletion.h"

#include <utility>

#include "base/async/task.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/account/tokens.h"
#include "src/names/version.h"
#include "src/platform/account_call.h"
#include "src/platform/identities.h"
#include "src/platform/local_cleanup.h"
#include "src/platform/sign_out.h"

namespace kestro::platform {
namespace {

// A missing emit function counts as a failed event, and the framework's error text is replaced by
// one code, so callers see a single kind of failure.
Status emit_account_changed(const PlatformContext& context) {
  if (!context.emit) return Err(kAccountEventFailed);
  if (!context.emit(kAccountChangedEvent, nullptr).ok()) return Err(kAccountEventFailed);
  return {};
}

// The account changed: the start-up request's reply no longer applies, and the windows hear of it.
Status account_changed(const std::shared_ptr<PlatformStore>& store, const PlatformContext& context) {
  // Dropped before the event goes out, so a window that answers the event by asking for the
  // account cannot be given the old reply.
  store->discard_startup_account();
  return emit_account_changed(context);
}

// A missing member, one that is not a string and one that is not a UUID all give none; the caller
// cannot tell them apart and rejects the whole object.
std::optional<codec::Uuid> uuid_member(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto parsed = codec::Uuid::parse(found->get_ref<const std::string&>());
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// Optional so that an absent flag is not mistaken for false. Only a JSON boolean counts: 1 or
// "true" gives none.
std::optional<bool> bool_member(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Writes the whole receipt under its one record name, so a caller changes a flag in its own copy
// and saves all of it again.
asio::awaitable<Status> save_receipt(std::shared_ptr<PlatformStore> store, SystemCredentials credentials,
                                     Receipt receipt) {
  auto writing = write_credential(std::move(store), std::move(credentials), std::string(kAccountDeletionRecord),
                                  receipt.to_text());
  co_return co_await std::move(writing);
}

// The e-mail address of `owner`, who must be the signed-in account: read from the auth service.
asio::awaitable<Result<std::string>> owner_email(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                 codec::Uuid owner) {
  auto making = owner_transport(store, owner);
  auto made = co_await std::move(making);
  const PlatformTransport transport = KESTRO_CO_TRY(std::move(made));
  auto reading = status(transport.client, config, transport.access_token, owner);
  auto read = co_await std::move(reading);
  const IdentityStatus identity = KESTRO_CO_TRY(std::move(read));
  // An address that is missing and one that is empty are treated alike: without one there is
  // nowhere to mail a code and nothing to verify it against.
  if (!identity.email || identity.email->empty()) co_return Err(kEmailRequired);
  co_return *identity.email;
}

// The receipt record, or none; the store's error.
asio::awaitable<Result<std::optional<std::string>>> read_receipt(std::shared_ptr<PlatformStore> store,
                                                                 SystemCredentials credentials) {
  // Hands back the text unparsed. Callers that only ask whether a deletion is under way use this,
  // so a damaged record still counts as one.
  auto reading = read_credential(std::move(store), std::move(credentials), std::string(kAccountDeletionRecord));
  co_return co_await std::move(reading);
}

// The stored receipt, or none; a stored record that does not parse is kDeletionFailed.
asio::awaitable<Result<std::optional<Receipt>>> read_stored_receipt(std::shared_ptr<PlatformStore> store,
                                                                    SystemCredentials credentials) {
  auto reading = read_receipt(std::move(store), std::move(credentials));
  auto read = co_await std::move(reading);
  const std::optional<std::string> text = KESTRO_CO_TRY(std::move(read));
  if (!text) co_return std::optional<Receipt>{};
  std::optional<Receipt> receipt = Receipt::parse(*text);
  // An unreadable record is an error and not "none"; otherwise a deletion under way would look as
  // if it had never been started.
  if (!receipt) co_return Err(kDeletionFailed);
  co_return receipt;
}

// stop_session, the analysis and the cloud actions; unlike sign-out, the first failure ends the
// deletion. A stopped listen session's cloud end runs on by itself.
asio::awaitable<Status> stop_running_work(PlatformContext context, async::TaskScope* tasks) {
  // With no work host there is nothing to stop, which counts as success.
  if (!context.account_work) co_return Status{};
  auto stopping = context.account_work->stop_listen(false);
  AccountWorkHost::ListenStop stop = co_await std::move(stopping);
  // Refused only while the app exits: the session's marker ends it in the cloud at the next start.
  if (stop.end_cloud) tasks->spawn_unless_closing(stop.end_cloud());
  // Looked at only after the cloud end has been handed to the task scope, so a stop that failed
  // here still gets the session ended in the cloud.
  if (!stop.stopped.ok()) co_return stop.stopped;
  (void)context.account_work->cancel_capture_analysis();
  co_return context.account_work->cancel_cloud_actions();
}

// The checked code's session: the auth service's verify reply for `email`.
asio::awaitable<Result<TokenResponse>> verify_code(std::shared_ptr<PlatformStore> store, PlatformConfig config,
                                                   std::string email, std::string code) {
  json::Value body{{"email", std::move(email)}, {"token", std::move(code)}, {"type", "email"}};
  auto posting = auth_post(store, std::move(config), "auth/v1/verify", std::move(body));
  auto posted = co_await std::move(posting);
  http::Response response = KESTRO_CO_TRY(std::move(posted));
  auto reading = read_body(std::move(response));
  auto text = co_await std::move(reading);
  // An unreadable body and one that is not a token reply share one error, while a failure of the
  // request itself keeps its own.
  if (!text.ok()) co_return Err(kInvalidPlatformResponse);
  auto grant = json::from_text<TokenResponse>(*text);
  if (!grant.ok()) co_return Err(kInvalidPlatformResponse);
  co_return std::move(grant).value();
}

// The clean-up's own answer; DELETION_FAILED when its job did not run to its end.
asio::awaitable<Result<Status>> run_clear_local(PlatformContext context, codec::Uuid owner) {
  // The result has two layers: the outer error means the job did not finish, the inner status is
  // what clear_local answered. account_deletion_status ends with an error on the first but reports
  // the second as a phase. The job owns its copies of the sessions context and the owner, as it
  // runs apart from this coroutine.
  std::optional<storage::SessionsContext> sessions = context.deletion ? context.deletion->sessions() : std::nullopt;
  auto job = [sessions = std::move(sessions), owner] { return clear_local(sessions, owner); };
  auto running = async::run_blocking_apart(std::move(job));
  auto answer = co_await std::move(running);
  if (!answer.ok()) co_return Err(kDeletionFailed);
  co_return std::move(answer).value();
}

}  // namespace

Receipt Receipt::make(const codec::Uuid& owner, std::uint64_t now) {
  Receipt receipt;
  receipt.id = codec::Uuid::v4();
  receipt.owner = owner;
  // Two random UUIDs joined, 122 random bits each and so 244 in all. The secret is separate from
  // the id because the id appears in the status URL, while the secret is sent in request bodies
  // only.
  receipt.secret = codec::Uuid::v4().to_simple_string() + codec::Uuid::v4().to_simple_string();
  receipt.created_at = now;
  return receipt;
}

// All or nothing: one missing or mistyped member rejects the record, so no caller works with a
// half-filled receipt. Members it does not know are ignored.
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
  // The time must be an unsigned integer, since account_dismiss_deletion subtracts it from the
  // clock: -5 and 1.5 are both refused.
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

// Writes the six members that parse requires. A member that parse newly demands would make
// receipts already stored unreadable, and read_stored_receipt would then fail for them.
std::string Receipt::to_text() const {
  json::Value value{{"id", id.to_string()},         {"owner", owner.to_string()},
                    {"secret", secret},             {"accepted", accepted},
                    {"local_cleaned", local_cleaned}, {"created_at", created_at}};
  return json::write_compact(value);
}

// The phase is taken as it comes, without a check against the known ones, so a new phase reaches
// the front end unchanged.
std::optional<DeletionStatus> DeletionStatus::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto id = uuid_member(*value, "id");
  auto phase = value->find("phase");
  if (!id || phase == value->end() || !phase->is_string()) return std::nullopt;
  DeletionStatus status{*id, phase->get<std::string>(), std::nullopt};
  auto code = value->find("error_code");
  // An absent error code and a null one both mean none; any other value that is not a string
  // rejects the whole reply.
  if (code != value->end() && !code->is_null()) {
    if (!code->is_string()) return std::nullopt;
    status.error_code = code->get<std::string>();
  }
  return status;
}

json::Value DeletionStatus::to_json() const {
  // The error code is written even when there is none, as null, so the front end can count on the
  // same three members.
  return json::Value{{"id", id.to_string()},
                     {"phase", phase},
                     {"error_code", error_code ? json::Value(*error_code) : json::Value(nullptr)}};
}

// Asks the platform how the deletion of this receipt stands. The codes it returns matter to the
// callers: "not found" can mean that the request never arrived, while the other failures say
// nothing about the deletion and must not be read as an end of it.
asio::awaitable<Result<DeletionStatus>> remote_status(http::Client client, PlatformConfig config, Receipt receipt) {
  auto address = config.endpoint(std::string(kDeletionStatusPath) + receipt.id.to_string());
  if (!address.ok()) co_return Err(kInvalidPlatformPath);
  // The platform's headers in their order, without Authorization: the secret is the credential,
  // so the status can be asked for after the account's sign-in is gone.
  http::Request request;
  request.method = "POST";
  request.url = address->href();
  request.headers.emplace_back("X-Kestro-API-Version", std::string(kApiVersion));
  request.headers.emplace_back("X-Kestro-App-Version", std::string(names::kVersion));
  request.headers.emplace_back("X-Kestro-Platform", std::string(kRegisteredClientPlatform));
  request.headers.emplace_back("apikey", config.publishable_key);
  request.headers.emplace_back("x-region", config.region);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write_compact(json::Value{{"receipt", receipt.secret}});
  request.timeout = kDeletionStatusTimeout;
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Err(kNetworkUnavailable);
  const int code = sent->status();
  // Kept apart from the other HTTP failures because callers combine it with an unaccepted receipt
  // to conclude that the request was never received.
  if (code == 404) co_return Err(kDeletionNotFound);
  if (code < 200 || code > 299) co_return Err(kDeletionUnavailable);
  auto reading = read_body(std::move(sent).value());
  auto read = co_await std::move(reading);
  const std::string body = KESTRO_CO_TRY(std::move(read));
  auto status = DeletionStatus::parse(body);
  if (!status) co_return Err(kInvalidPlatformResponse);
  co_return std::move(*status);
}

// Signs the account out locally, but only while the stored history owner is still the deleted
// account; otherwise it changes nothing and succeeds. That makes it fit to be called on each
// status poll: once the owner record is gone, a repeat does nothing.
asio::awaitable<Status> clear_session(PlatformContext context, std::shared_ptr<PlatformStore> store,
                                      PlatformConfig config, codec::Uuid owner) {
  CredentialWork<bool> work = [owner, store](const SystemCredentials& s) -> Result<bool> {
    const auto named = KESTRO_TRY(s.read(kLocalHistoryOwnerRecord));
    // Byte for byte: a record in another form names, for this purpose, another account.
    if (!named || *named != owner.to_string()) return false;
    // The owner record goes last. If an earlier removal fails, it is still there, so the next call
    // passes the check above and tries again; removed first, it would leave the refresh token
    // behind for good.
    for (std::string_view record : {kRefreshTokenRecord, kLoginAttemptRecord, kLocalHistoryOwnerRecord}) {
      KESTRO_TRY(s.remove(record));
    }
    // Reached only when all three records are gone, so a failed removal does not drop the session
    // in memory.
    store->replace_session_on_sequence(std::nullopt);
    return true;
  };
  auto removing = with_credentials<bool>(store, store->credentials(config), std::move(work));
  auto removing_result = co_await std::move(removing);
  const bool removed = KESTRO_CO_TRY(std::move(removing_result));
  // The account cache is left alone too, since the sign-in found here is not the deleted
  // account's.
  if (!removed) co_return Status{};
  remove_account_cache(context);
  co_return Status{};
}

asio::awaitable<Result<json::Value>> account_deletion_code(PlatformContext context, codec::Uuid owner) {
  auto beginning = begin_account_call(context, GateHold::kWork);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto reading = read_receipt(call.store, call.store->credentials(call.config));
  auto read = co_await std::move(reading);
  const std::optional<std::string> existing = KESTRO_CO_TRY(std::move(read));
  // Any receipt blocks a new code, even one whose deletion is completed, until
  // account_dismiss_deletion removes it.
  if (existing) co_return Err(kDeletionPending);

  auto asking = owner_email(call.store, call.config, owner);
  auto asked = co_await std::move(asking);
  const std::string email = KESTRO_CO_TRY(std::move(asked));
  // The sign-in service can create an account for an unknown address; deleting must not, hence
  // create_user is false.
  json::Value body{{"email", email}, {"create_user", false}};
  auto posting = auth_post(call.store, call.config, "auth/v1/otp", std::move(body));
  auto sent = co_await std::move(posting);
  KESTRO_CO_TRY(std::move(sent));
  co_return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> account_confirm_deletion(PlatformContext context, codec::Uuid owner,
                                                              std::string code) {
  // Checked before anything else, so a mistyped code does not stop running work.
  if (!is_email_code(code)) co_return Err(kInvalidCode);
  auto beginning = begin_account_call(context, GateHold::kFlow);
  auto begun = co_await std::move(beginning);
  AccountCall call = KESTRO_CO_TRY(std::move(begun));
  // These refer into call, which must therefore stay alive, and not be moved from, until the
  // coroutine ends.
  const std::shared_ptr<PlatformStore>& store = call.store;
  const PlatformConfig& config = call.config;

  // Running account work is told to stop before the flow claims the account exclusively.
  auto stopping = stop_running_work(context, &store->tasks());
  Status stopped = co_await std::move(stopping);
  KESTRO_CO_TRY(std::move(stopped));
  co_await call.flow->exclusive();

  SystemCredentials credentials = store->credentials(config);
  auto reading = read_receipt(store, credentials);
  auto read = co_await std::move(reading);
  const std::optional<std::string> existing = KESTRO_CO_TRY(std::move(read));
  // Read again under the exclusive claim, as a receipt may have been saved since the code was
  // mailed.
  if (existing) co_return Err(kDeletionPending);

  auto asking = owner_email(store, config, owner);
  auto asked = co_await std::move(asking);
  const std::string email = KESTRO_CO_TRY(std::move(asked));
  auto verifying = verify_code(store, config, email, code);
  auto verified = co_await std::move(verifying);
  TokenResponse grant = KESTRO_CO_TRY(std::move(verified));
  auto id = codec::Uuid::parse(grant.user.id);
  // The address could by now belong to another account. Compared before the session is stored, so
  // a mismatch leaves the present sign-in as it was.
  if (!id.ok() || *id != owner) co_return Err(kAccountChanged);

  // The fresh verification's session is kept as a sign-in keeps one: until the platform accepts
  // the deletion the account stays signed in with it.
  auto persisting = persist_session(store, credentials, std::move(grant));
  auto persisted = co_await std::move(persisting);
  KESTRO_CO_TRY(std::move(persisted));

  const std::uint64_t now = KESTRO_CO_TRY(now_seconds(store->clock()));
  Receipt receipt = Receipt::make(owner, now);
  // Must be saved before the request is sent. If the application ends or the reply is lost after
  // that, the stored id and secret are the means to learn what became of it; a failed save ends
  // the flow with nothing requested.
  auto saving = save_receipt(store, credentials, receipt);
  auto saved = co_await std::move(saving);
  KESTRO_CO_TRY(std::move(saved));

  auto making = transport(store);
  auto made = co_await std::move(making);
  PlatformTransport account = KESTRO_CO_TRY(std::move(made));
  json::Value body{{"id", receipt.id.to_string()}, {"receipt", receipt.secret}};
  auto requesting = json_request(std::move(account), "POST", std::string(kDeletionsPath), std::move(body));
  auto requested = co_await std::move(requesting);
  if (!requested.ok()) {
    // The requested receipt stays: status calls find out whether the platform received it.
    KESTRO_CO_TRY(account_changed(store, context));
    co_return Err(std::move(requested).error());
  }

  // Saved before the session is cleared. From here on a "not found" is no longer read as a request
  // that never arrived, and if the clearing fails, the next status call repeats it. The local
  // history stays until the platform reports the deletion completed.
  receipt.accepted = true;
  auto resaving = save_receipt(store, credentials, receipt);
  auto resaved = co_await std::move(resaving);
  KESTRO_CO_TRY(std::move(resaved));
  auto clearing = clear_session(context, store, config, owner);
  auto cleared = co_await std::move(clearing);
  KESTRO_CO_TRY(std::move(cleared));
  KESTRO_CO_TRY(account_changed(store, context));
  co_return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> account_deletion_status(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kNone);
  auto begun = co_await std::move(beginning);
  AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::shared_ptr<PlatformStore>& store = call.store;
  const PlatformConfig& config = call.config;
  SystemCredentials credentials = store->credentials(config);
  // Polling without a receipt costs one read and waits for no other account work.
  auto peeking = read_receipt(store, credentials);
  auto peeked = co_await std::move(peeking);
  const std::optional<std::string> first = KESTRO_CO_TRY(std::move(peeked));
  if (!first) co_return json::Value(nullptr);

  // Held until the function returns, so the receipt cannot be changed by other account work
  // between the steps below. It is read anew because it may have been dismissed during the wait.
  auto changing = co_await store->gate().change();
  auto reading = read_stored_receipt(store, credentials);
  auto read = co_await std::move(reading);
  std::optional<Receipt> receipt = KESTRO_CO_TRY(std::move(read));
  if (!receipt) co_return json::Value(nullptr);

  auto asking = remote_status(store->client(), config, *receipt);
  auto status = co_await std::move(asking);
  if (!status.ok()) {
    // For an accepted receipt the same answer is passed on as an error, since the platform had
    // already confirmed that deletion.
    if (status.error() == kDeletionNotFound && !receipt->accepted) {
      // The request never reached the platform: the user has to confirm the deletion again.
      co_return DeletionStatus{receipt->id, std::string(kPhaseUnconfirmed), std::string(kReauthRequired)}.to_json();
    }
    co_return Err(std::move(status).error());
  }
  // A reply about another deletion must not lead to clearing the session or the history below.
  if (status->id != receipt->id) co_return Err(kDeletionFailed);

  // A reply for this id proves that the request arrived, even if account_confirm_deletion saw only
  // an error, for instance when the connection broke before the answer.
  if (!receipt->accepted) {
    receipt->accepted = true;
    auto saving = save_receipt(store, credentials, *receipt);
    auto saved = co_await std::move(saving);
    KESTRO_CO_TRY(std::move(saved));
  }
  // Done on every successful poll, which covers a confirmation that ended before it had cleared
  // the session.
  auto clearing = clear_session(context, store, config, receipt->owner);
  auto cleared = co_await std::move(clearing);
  KESTRO_CO_TRY(std::move(cleared));

  // The history is removed only once the platform has finished, and local_cleaned keeps later
  // polls from doing it again.
  if (status->phase == kPhaseCompleted && !receipt->local_cleaned) {
    // Without the application's stores (never in a running application) the clean-up fails and
    // is reported as such.
    std::function<asio::awaitable<Result<Status>>()> cleanup = [context, owner = receipt->owner] {
      return run_clear_local(context, owner);
    };
    // The clean-up is passed as a function, not started here, so that the host decides when it
    // runs and can hold off transcript writes around it.
    auto cleaning = context.deletion ? context.deletion->without_transcript_writes(std::move(cleanup)) : cleanup();
    auto ran = co_await std::move(cleaning);
    const Status cleaned = KESTRO_CO_TRY(std::move(ran));
    if (!cleaned.ok()) {
      // Reported as a phase, not an error, so that the front end keeps asking and the next call
      // runs the clean-up again.
      DeletionStatus pending = *status;
      pending.phase = std::string(kPhaseLocalCleanup);
      pending.error_code = std::string(kLocalDeleteFailed);
      co_return pending.to_json();
    }
    // Set only after the clean-up succeeded. If this save fails, the stored flag stays false and
    // the next call cleans up again.
    receipt->local_cleaned = true;
    auto saving = save_receipt(store, credentials, *receipt);
    auto saved = co_await std::move(saving);
    KESTRO_CO_TRY(std::move(saved));
  }
  // The completed phase gets this far only with local_cleaned set, so the front end can take it to
  // cover the local history too.
  co_return status->to_json();
}

// Forgets the receipt in two cases: the deletion is completed here and on the platform, or the
// platform never knew of it and the receipt is old enough. Anything else, a network failure
// included, answers that the deletion is pending.
asio::awaitable<Result<json::Value>> account_dismiss_deletion(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kChange);
  auto begun = co_await std::move(beginning);
  AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::shared_ptr<PlatformStore>& store = call.store;
  SystemCredentials credentials = store->credentials(call.config);
  auto reading = read_stored_receipt(store, credentials);
  auto read = co_await std::move(reading);
  std::optional<Receipt> receipt = KESTRO_CO_TRY(std::move(read));
  if (!receipt) co_return json::Value(nullptr);

  auto asking = remote_status(store->client(), call.config, *receipt);
  auto status = co_await std::move(asking);
  bool forget = false;
  if (status.ok()) {
    forget = status->phase == kPhaseCompleted && receipt->local_cleaned;
  } else if (status.error() == kDeletionNotFound && !receipt->accepted) {
    const std::uint64_t now = KESTRO_CO_TRY(now_seconds(store->clock()));
    // Guards the unsigned subtraction against a clock that was set back: created at 1000 with now
    // at 900 gives age 0, where plain subtraction would wrap to a huge age and drop the receipt at
    // once.
    const std::uint64_t age = now > receipt->created_at ? now - receipt->created_at : 0;
    // The limit itself still counts as too young. Until it has passed, the request could still be
    // on its way to the platform.
    forget = age > kUnconfirmedReceiptAge;
  }
  if (!forget) co_return Err(kDeletionPending);

  // Removes the secret with the receipt, so the status can no longer be asked for; afterwards a
  // new code and confirmation are possible again.
  auto removing = remove_credential(store, credentials, std::string(kAccountDeletionRecord));
  auto removed = co_await std::move(removing);
  KESTRO_CO_TRY(std::move(removed));
  KESTRO_CO_TRY(account_changed(store, context));
  co_return json::Value(nullptr);
}

}  // namespace kestro::platform
