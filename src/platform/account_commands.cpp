/*
 * Carries out account commands and registers them by name for the front end. A command finds the
 * store through the platform context, takes a hold on the account gate where it needs one, and
 * turns the platform's replies into values or error codes. Beside the stored session, small files
 * in the data directory keep the last account record, the remembered sign-in provider and a marker
 * that this installation was reported. The record and the provider are only hints: an unreadable
 * file counts as absent, and their contents are matched against the current account or session
 * before use.
 */
#include "src/platform/account_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/async/mutex.h"
#include "base/codec/uuid.h"
#include "base/core/whole_file.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/names/names.h"
#include "src/names/version.h"
#include "src/platform/account_call.h"
#include "src/platform/account_deletion.h"
#include "src/platform/billing.h"
#include "src/platform/browser_sign_in.h"
#include "src/account/platform_http.h"
#include "src/platform/identity_commands.h"
#include "src/platform/sign_out.h"
#include "src/storage/local_storage.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

// Without a data directory there is no path, and the callers then skip their file work instead of
// failing.
std::optional<std::filesystem::path> file_in(const PlatformContext& context, std::string_view name) {
  if (!context.data_directory) return std::nullopt;
  return *context.data_directory / name;
}

// A whole-file write after making the folder, through the atomic layer: a link planted at the
// file's name is replaced, never followed.
Status write_whole(const std::filesystem::path& path, std::string_view text) {
  // This error is dropped; the status the caller gets is that of the write alone.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return storage::write_atomic(path, text);
}

// No path, an unreadable file and malformed JSON all give nullopt, so a damaged file is treated
// like one never written. The value can be of any JSON type, so callers check its shape
// themselves.
std::optional<json::Value> read_json_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = read_whole_file(*path);
  if (!bytes.ok()) return std::nullopt;
  auto parsed = json::parse(*bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}


}  // namespace

// Names the provider only when the remembered session id equals the session_id claim of the token.
// A record left by an earlier session gives nothing: if the file says session A and the token says
// B, the result is nullopt.
std::optional<std::string> matching_login_provider(std::string_view access_token, const json::Value& remembered) {
  if (!remembered.is_object()) return std::nullopt;
  auto session = remembered.find("session_id");
  auto provider = remembered.find("provider");
  // Must come before the uses below: the end iterator cannot be dereferenced, and get_ref<const
  // std::string&> throws on a value that is not a string.
  if (session == remembered.end() || provider == remembered.end() || !session->is_string() || !provider->is_string()) {
    return std::nullopt;
  }
  auto claim = token_claim(access_token, "session_id");
  if (!claim || *claim != session->get_ref<const std::string&>()) return std::nullopt;
  // The file may be damaged or planted: only a provider the browser sign-in offers is named.
  if (!is_oauth_provider(provider->get_ref<const std::string&>())) return std::nullopt;
  return provider->get<std::string>();
}

// Best effort: a failed write is logged and not returned, so account_me still delivers its record.
void write_account_cache(const PlatformContext& context, const json::Value& record) {
  auto path = file_in(context, kAccountCacheFile);
  if (!path) return;
  if (!write_whole(*path, json::write_compact(record)).ok()) telemetry::log_error(kCouldNotSaveAccountCache);
}

// Removing a file that does not exist is no error for std::filesystem::remove, so the call can be
// repeated. Other errors are dropped.
void remove_account_cache(const PlatformContext& context) {
  auto path = file_in(context, kAccountCacheFile);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

asio::awaitable<Result<json::Value>> request(std::shared_ptr<PlatformStore> store, std::string method,
                                             std::string path, std::optional<json::Value> body) {
  // Not used by name, but it holds the gate's work side until the coroutine ends. That covers both
  // getting the token and the whole request, so an exclusive account change cannot fall between
  // them.
  auto shared = co_await store->gate().work();
  // The store is copied and not moved, because the guard above belongs to its gate.
  auto making = transport(store);
  auto made = co_await std::move(making);
  PlatformTransport account = KESTRO_CO_TRY(std::move(made));
  auto requesting = json_request(std::move(account), std::move(method), std::move(path), std::move(body));
  co_return co_await std::move(requesting);
}

// Sends the same request as account_me does when it has no start-up reply, so account_me can treat
// either reply alike.
asio::awaitable<Result<json::Value>> prewarm_account(std::shared_ptr<PlatformStore> store) {
  auto request_call = request(std::move(store), "GET", "me", std::nullopt);
  co_return co_await std::move(request_call);
}

asio::awaitable<Result<std::string>> account_session(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kNone);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto asking = access_token(call.store, call.config);
  auto token = co_await std::move(asking);
  // The token itself is not needed; this step is here for its error. The session is read only
  // afterwards, so any change that getting the token made to it is already visible.
  KESTRO_CO_TRY(std::move(token));
  auto reading = current_session(call.store);
  const std::optional<Session> current = co_await std::move(reading);
  // No gate hold is taken, so a sign-out can run between the two waits. The session may be gone
  // even though a token was just obtained.
  if (!current) co_return Err(kAuthRequired);
  co_return current->user.id;
}

// Returns null, not an error, when the cached record cannot be tied to the local owner: no owner,
// no readable file, no user id in it, or another account's id. After a switch from account A to B,
// a record still cached for A is not handed out.
asio::awaitable<Result<json::Value>> account_cached(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kNone);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto reading = local_history_owner_in(call.store, call.store->credentials(call.config));
  auto read = co_await std::move(reading);
  const std::optional<codec::Uuid> owner = KESTRO_CO_TRY(std::move(read));
  if (!owner) co_return json::Value(nullptr);
  auto record = read_json_file(file_in(context, kAccountCacheFile));
  if (!record) co_return json::Value(nullptr);
  const json::Value::json_pointer pointer("/profile/user_id");
  // Asked first because at() throws on a missing path. It is also false when the file holds
  // something other than an object, such as a bare number.
  if (!record->contains(pointer)) co_return json::Value(nullptr);
  const json::Value& user_id = record->at(pointer);
  // The ids are compared as text, so the cached one has to be spelled exactly as to_string writes
  // it.
  if (!user_id.is_string() || user_id.get_ref<const std::string&>() != owner->to_string()) {
    co_return json::Value(nullptr);
  }
  co_return std::move(record).value();
}

// Gets the account record from the start-up request if its reply is there to take, otherwise from
// a new request. Both replies then pass the same checks, receive the sign-in provider, and are
// cached before they are returned.
asio::awaitable<Result<json::Value>> account_me(PlatformContext context) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return Err(kPlatformNotConfigured);
  Result<json::Value> reply = json::Value(nullptr);
  if (auto prewarmed = store->take_startup_account()) {
    // Waits for the request that is already under way instead of sending a second one.
    auto receiving = prewarmed->recv();
    auto received = co_await std::move(receiving);
    if (!received.ok()) {
      reply = Err(kNetworkUnavailable);  // the start-up request was lost
    } else {
      reply = std::move(received->reply);
    }
  } else {
    auto requesting = request(store, "GET", "me", std::nullopt);
    reply = co_await std::move(requesting);
  }
  json::Value record = KESTRO_CO_TRY(std::move(reply));
  // An empty reply becomes an empty object so that login_provider can be added below. Indexing by
  // key works on objects only, so other types are refused here.
  if (record.is_null()) record = json::Value::object();
  if (!record.is_object()) co_return Err(kInvalidPlatformResponse);

  {
    // Read after the reply has arrived, so the provider is matched against the token in use by
    // then.
    auto reading = current_session(store);
    const std::optional<Session> current = co_await std::move(reading);
    std::optional<std::string> provider;
    if (current) {
      if (auto remembered = read_json_file(file_in(context, kLoginProviderFile))) {
        provider = matching_login_provider(current->access_token, *remembered);
      }
    }
    // Set to null when nothing matches, so the key is present either way. It is added before the
    // cache is written, so account_cached returns it too.
    record["login_provider"] = provider ? json::Value(*provider) : json::Value(nullptr);
    write_account_cache(context, record);
  }
  // Refused once the store stops: with no marker written, a later account read reports it.
  store->tasks().spawn_unless_closing(record_installation(context));
  co_return record;
}

// Looks up the owner as account_cached does, but under the work hold, so an exclusive account
// change cannot run during the lookup. No owner gives null.
asio::awaitable<Result<json::Value>> account_local_history_owner(PlatformContext context) {
  auto beginning = begin_account_call(context, GateHold::kWork);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  auto reading = local_history_owner_in(call.store, call.store->credentials(call.config));
  auto read = co_await std::move(reading);
  const std::optional<codec::Uuid> owner = KESTRO_CO_TRY(std::move(read));
  if (!owner) co_return json::Value(nullptr);
  co_return json::Value(owner->to_string());
}

// Tells the platform about this installation until the platform confirms it, then writes a marker
// file that ends the reports. The other early exits leave no marker, so a later account_me starts
// the report again. Nothing is returned, since account_me does not wait for the outcome.
asio::awaitable<void> record_installation(PlatformContext context) {
  std::shared_ptr<PlatformStore> store = store_of(context);
  if (!store) co_return;
  // One report at a time in the process (the store is the process's one), as account work.
  auto reporting = co_await store->gate().installation_report();
  auto marker = file_in(context, kInstallationReportedFile);
  auto id_file = file_in(context, names::kInstallationIdFile);
  if (!marker || !id_file) co_return;
  std::error_code error;
  // Checked under the report guard, so a report that had to wait sees the marker written by the
  // one before it. symlink_status does not follow links, so a link at this name counts as a marker
  // even if its target is missing.
  if (std::filesystem::exists(std::filesystem::symlink_status(*marker, error))) co_return;
  auto id_text = read_whole_file(*id_file);
  if (!id_text.ok()) co_return;
  // Surrounding whitespace, such as a trailing newline, is accepted. Anything that is then not a
  // UUID ends the report before a request is made.
  auto id = codec::Uuid::parse(text::trim(*id_text));
  if (!id.ok()) co_return;

  auto making = transport(store);
  auto made = co_await std::move(making);
  if (!made.ok()) co_return;
  json::Value body{{"id", id->to_string()}, {"version", std::string(names::kVersion)},
                   {"platform", std::string(kRegisteredClientPlatform)}};
  auto request = made->request_with("POST", "me/installation", body, made->access_token);
  if (!request.ok()) co_return;
  request->timeout = kInstallationReportTimeout;
  auto sending = execute(made->client, std::move(request).value());
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return;
  auto reading = read_json(std::move(sent).value());
  auto reply = co_await std::move(reading);
  if (!reply.ok() || !reply->is_object()) co_return;
  auto recorded = reply->find("recorded");
  // Only the boolean true counts as confirmation. With {"recorded": false}, a missing key or the
  // string "true", no marker is written and the report is repeated later.
  if (recorded == reply->end() || !recorded->is_boolean() || !recorded->get<bool>()) co_return;
  // The platform already has the report at this point, so a failed write is only reported to
  // telemetry. The cost is that the same report goes out again.
  if (auto written = write_whole(*marker, "1"); !written.ok()) {
    telemetry::report(kInstallationMarkerOperation, written.error(), json::Value::object());
  }
}

namespace {

// Compared with std::string::size, so it counts bytes: an address with non-ASCII letters reaches
// it with fewer characters.
constexpr std::size_t kEmailLimit = 320;

bool has_whitespace(std::string_view text) {
  // Every White_Space character lies in the Basic Multilingual Plane.
  for (char16_t unit : text::utf8_to_utf16(text)) {
    // Surrogates are halves of characters outside that plane, so they cannot be whitespace and are
    // passed over.
    if (unit < 0xD800 || unit > 0xDFFF) {
      if (text::is_whitespace(static_cast<char32_t>(unit))) return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<Result<void>> account_send_otp(PlatformContext context, std::string email,
                                               std::optional<std::string> locale) {
  const std::string language = locale.value_or("en");
  // Checked before the call begins, so an unsupported locale is refused even when no platform is
  // configured. A missing locale has become "en" by now and goes through the same test.
  if (std::find(kEmailLocales.begin(), kEmailLocales.end(), language) == kEmailLocales.end()) {
    co_return Err(kInvalidProfile);
  }
  auto beginning = begin_account_call(context, GateHold::kNone);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::string address(text::trim(email));
  // Trimming comes first, so spaces around the address are accepted while one inside it is
  // refused. Nothing else about its form is checked here.
  if (address.empty() || address.size() > kEmailLimit || has_whitespace(address)) co_return Err(kInvalidEmail);
  // The double braces around email_locale make a nested object; with single braces the pair would
  // become an array of two strings.
  json::Value body{{"email", address}, {"create_user", true}, {"data", {{"email_locale", language}}}};
  auto posting = auth_post(call.store, call.config, "auth/v1/otp", std::move(body));
  auto sent = co_await std::move(posting);
  // Success is all that matters here; the response body is not read.
  KESTRO_CO_TRY(std::move(sent));
  co_return Result<void>{};
}

asio::awaitable<Result<AccountUser>> account_verify_otp(PlatformContext context, std::string email,
                                                        std::string code) {
  // The exclusive claim is taken before the code is sent and kept to the end, so no other account
  // work runs while the old session is being replaced.
  auto beginning = begin_account_call(context, GateHold::kChange);
  auto begun = co_await std::move(beginning);
  const AccountCall call = KESTRO_CO_TRY(std::move(begun));
  const std::shared_ptr<PlatformStore>& store = call.store;

  json::Value body{{"email", std::string(text::trim(email))}, {"token", std::string(text::trim(code))},
                   {"type", "email"}};
  auto posting = auth_post(store, call.config, "auth/v1/verify", std::move(body));
  auto posted = co_await std::move(posting);
  http::Response response = KESTRO_CO_TRY(std::move(posted));
  // The argument is 1,048,576 bytes. A failed read and a text that is no TokenResponse give the
  // same error, and both end the command before anything is stored.
  auto reading = response.read_all(1 << 20);
  auto text = co_await std::move(reading);
  if (!text.ok()) co_return Err(kInvalidAuthResponse);
  auto grant = json::from_text<TokenResponse>(*text);
  if (!grant.ok()) co_return Err(kInvalidAuthResponse);
  SystemCredentials credentials = store->credentials(call.config);
  auto persisting = persist_session(store, credentials, std::move(grant).value());
  auto persisted = co_await std::move(persisting);
  const Session session = KESTRO_CO_TRY(std::move(persisted));
  const AccountUser user = session.user;

  // The new session is stored: from here on the account has changed, whatever else fails. A
  // pending browser sign-in that cannot be removed, or windows that cannot be told, end the command
  // with that failure, never with the user: the sign-in stands, and the front end learns that it
  // did not complete as asked. A failed removal ends it before the event.
  auto removing = remove_credential(store, credentials, std::string(kLoginAttemptRecord));
  auto removed = co_await std::move(removing);
  KESTRO_CO_TRY(std::move(removed));
  // A reply requested at start-up may belong to the account used before. If it stayed, account_me
  // could take it and cache it as the new user's record.
  store->discard_startup_account();
  // A context without an emitter counts as a failed event, just like an emitter that returns an
  // error.
  if (!context.emit || !context.emit(kAccountChangedEvent, json::to_value(user)).ok()) {
    co_return Err(kAccountEventFailed);
  }
  co_return user;
}

// The command names and argument names are what the front end calls with, so renaming one breaks
// its callers. Descriptors are matched to a handler's parameters by position, so both lists need
// the same order. In account_verify_otp both arguments are Text: swapping "email" and "code" in
// the descriptors would still compile and pass each value to the wrong parameter. Each closure
// captures its own copy of the context, so the list can outlive this call.
std::vector<app::Command> commands(PlatformContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("account_cached", [context] { return account_cached(context); }),
      task("account_cancel_login", [context] { return account_cancel_login(context); }),
      task(
          "account_change_email",
          [context](Uuid owner, Text email) { return account_change_email(context, owner, std::move(email)); },
          arg<Uuid>("owner"), arg<Text>("email")),
      task(
          "account_confirm_deletion",
          [context](Uuid owner, Text code) { return account_confirm_deletion(context, owner, std::move(code)); },
          arg<Uuid>("owner"), arg<Text>("code")),
      task(
          "account_confirm_email",
          [context](Uuid owner, Text email, Text code) {
            return account_confirm_email(context, owner, std::move(email), std::move(code));
          },
          arg<Uuid>("owner"), arg<Text>("email"), arg<Text>("code")),
      task(
          "account_deletion_code", [context](Uuid owner) { return account_deletion_code(context, owner); },
          arg<Uuid>("owner")),
      task("account_deletion_status", [context] { return account_deletion_status(context); }),
      task("account_dismiss_deletion", [context] { return account_dismiss_deletion(context); }),
      task(
          "account_identity_status", [context](Uuid owner) { return account_identity_status(context, owner); },
          arg<Uuid>("owner")),
      task(
          "account_link_identity",
          [context](Uuid owner, Text provider) { return account_link_identity(context, owner, std::move(provider)); },
          arg<Uuid>("owner"), arg<Text>("provider")),
      task("account_local_history_owner", [context] { return account_local_history_owner(context); }),
      task("account_login_status", [context] { return account_login_status(context); }),
      task("account_logout", [context] { return account_logout(context); }),
      task("account_me", [context] { return account_me(context); }),
      task(
          "account_open_billing",
          [context](Uuid owner, billing::BillingAction action, std::optional<Text> price_id,
                    std::optional<std::uint32_t> expected_total, std::optional<Uuid> activation_id) {
            // The three optional values are grouped into one argument by position, so their order
            // has to follow that type's members. One the front end leaves out arrives as an empty
            // optional.
            return billing::account_open_billing(context, owner, action,
                                                 {std::move(price_id), expected_total, activation_id});
          },
          arg<Uuid>("owner"), arg<billing::BillingAction>("action"), optional<Text>("priceId"),
          optional<std::uint32_t>("expectedTotal"), optional<Uuid>("activationId")),
      task(
          "account_send_otp",
          [context](Text email, std::optional<Text> locale) {
            return account_send_otp(context, std::move(email), std::move(locale));
          },
          arg<Text>("email"), optional<Text>("locale")),
      task("account_session", [context] { return account_session(context); }),
      task(
          "account_sign_in", [context](Text provider) { return account_sign_in(context, std::move(provider)); },
          arg<Text>("provider")),
      task(
          "account_update_email_locale",
          [context](Uuid owner, Text locale) { return account_update_email_locale(context, owner, std::move(locale)); },
          arg<Uuid>("owner"), arg<Text>("locale")),
      task(
          "account_verify_otp",
          [context](Text email, Text code) { return account_verify_otp(context, std::move(email), std::move(code)); },
          arg<Text>("email"), arg<Text>("code")),
  };
}

}  // namespace kestro::platform
