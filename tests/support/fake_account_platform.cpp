/*
 * Plays an account service over a loopback HTTPS server, with sign-in by one-time code, PKCE and
 * refresh token, and the application's platform routes. handle() runs the hook, then a queued
 * fault, then the key check, and passes the rest of the path to auth() or platform(). The state is
 * a set of containers behind one mutex: an access token leads to a session and the session to a
 * user, so removing either link ends the sign-in. Tests fill them through the setters. user_json()
 * and new_session_reply() expect the caller to hold the lock, while bearer_user() takes it itself.
 */
#include "tests/support/fake_account_platform.h"

#include <chrono>
#include <utility>

#include "base/codec/base64.h"
#include "base/codec/sha256.h"
#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "base/url/encoding.h"
#include "base/url/url.h"

namespace kestro::test_support {
namespace {

// Both prefixes end in a slash, so what is left after cutting one off is a bare route such as
// "token" or "me/deletions".
constexpr std::string_view kAuthPrefix = "/auth/v1/";
constexpr std::string_view kPlatformPrefix = "/functions/v1/platform/v1/";

// Whole seconds, the unit of the "exp" claim and of `lifetime_`, which is added to it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The numeric status goes into "code" and the name of the error into "error_code". The platform
// routes nest theirs under "error" instead, so the two helpers cannot stand in for each other.
Reply auth_error(int status, std::string_view code, std::string_view message) {
  json::Value body{{"code", status}, {"error_code", code}, {"msg", message}};
  return Reply::json(status, json::write_compact(body));
}

Reply platform_error(int status, std::string_view code) {
  json::Value body{{"error", {{"code", code}, {"message", code}}}};
  return Reply::json(status, json::write_compact(body));
}

// The query's pairs of a request target.
std::map<std::string, std::string> query_of(const RecordedRequest& request) {
  std::map<std::string, std::string> pairs;
  // A request target holds only a path and a query, so a placeholder origin is put in front to
  // make it a whole URL that can be parsed.
  auto parsed = url::parse("https://fake.invalid" + request.target);
  if (!parsed.ok() || !parsed->has_query()) return pairs;
  // emplace() keeps the first value when a key is repeated.
  for (auto& [key, value] : url::form_decode(parsed->query())) pairs.emplace(key, value);
  return pairs;
}

// Text that does not parse and JSON that is not an object both give nullopt, so a caller needs one
// check before it reads members.
std::optional<json::Value> body_json(const RecordedRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// A member that is missing or not a string reads as empty text, so a lookup with it finds nothing
// instead of throwing.
std::string text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* provider_host(const std::string& provider) {
  if (provider == "apple") return "appleid.apple.com";
  if (provider == "azure") return "login.microsoftonline.com";
  if (provider == "google") return "accounts.google.com";
  // The "invalid" top-level domain is reserved and never resolves, so an unknown provider cannot
  // lead to a real host.
  return "provider.invalid";
}

// Whether `route` has the segments of `pattern`, a "*" segment standing for any non-empty one.
bool route_matches(std::string_view pattern, std::string_view route) {
  for (;;) {
    const std::size_t pattern_end = pattern.find('/');
    const std::size_t route_end = route.find('/');
    const std::string_view wanted = pattern.substr(0, pattern_end);
    const std::string_view segment = route.substr(0, route_end);
    if (wanted == "*" ? segment.empty() : wanted != segment) return false;
    if (pattern_end == std::string_view::npos || route_end == std::string_view::npos) {
      // At least one side has no more slashes. The two are equal only if both ended together,
      // which means the same number of segments.
      return pattern_end == route_end;
    }
    pattern.remove_prefix(pattern_end + 1);
    route.remove_prefix(route_end + 1);
  }
}

Reply redirect(std::string location) {
  Reply reply;
  // 303 tells the browser to follow with a GET.
  reply.status = 303;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

}  // namespace

FakeAccountPlatform::FakeAccountPlatform(std::string publishable_key)
    : FakeAccountPlatform(std::move(publishable_key), test_pki()) {}

FakeAccountPlatform::FakeAccountPlatform(std::string publishable_key, const TestPki& pki)
    : publishable_key_(std::move(publishable_key)), server_(LoopbackServer::Scheme::kHttps, pki) {
  // The handler refers to this object, so the object must stay in place for as long as the server
  // can call it.
  server_.otherwise([this](const RecordedRequest& request) { return handle(request); });
}

// Has the three dot-separated base64url parts of a JWT, so a client can read its claims. The last
// part is plain text and not a real signature: the routes here recognise a token by finding it in
// `access_tokens_`.
std::string FakeAccountPlatform::make_token(const std::string& sub, const std::string& session_id, std::int64_t exp) {
  const json::Value header{{"alg", "HS256"}, {"typ", "JWT"}};
  // A fresh "jti" in each: two tokens of one session made in the same second still differ.
  const json::Value claims{{"sub", sub},         {"session_id", session_id}, {"exp", exp},
                           {"aud", "authenticated"}, {"role", "authenticated"}, {"jti", codec::Uuid::v4().to_string()}};
  return codec::base64url_encode(json::write_compact(header)) + "." +
         codec::base64url_encode(json::write_compact(claims)) + "." +
         codec::base64url_encode("fake signature of " + session_id);
}

FakeAccountPlatform::User FakeAccountPlatform::add_user(std::string email) {
  User user{codec::Uuid::v4().to_string(), std::move(email)};
  std::lock_guard lock(mutex_);
  users_[user.id] = user;
  return user;
}

std::string FakeAccountPlatform::issue_refresh_token(const User& user) {
  std::lock_guard lock(mutex_);
  // Each token issued here opens a session of its own, so logging out of one leaves the user's
  // others working.
  const std::string session = codec::Uuid::v4().to_string();
  sessions_[session] = user.id;
  const std::string token = "rt-" + std::to_string(++counter_) + "-" + codec::Uuid::v4().to_simple_string();
  // The last field is `used`. A refresh token starts unused and is good for one exchange.
  refresh_tokens_[token] = RefreshToken{user.id, session, false};
  return token;
}

std::string FakeAccountPlatform::issue_access_token(const User& user) {
  std::lock_guard lock(mutex_);
  const std::string session = codec::Uuid::v4().to_string();
  sessions_[session] = user.id;
  // The lifetime is read when a token is made, so a later set_access_token_lifetime() changes only
  // the tokens that follow.
  const std::string token = make_token(user.id, session, unix_now() + static_cast<std::int64_t>(lifetime_));
  access_tokens_[token] = session;
  return token;
}

void FakeAccountPlatform::set_access_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void FakeAccountPlatform::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // The sessions and refresh tokens stay, so the next call with an old access token gets 401 while
  // a refresh still works. bearer_user() goes by this map and not by "exp", so clearing it is what
  // makes the tokens stale at once.
  access_tokens_.clear();
}

void FakeAccountPlatform::set_provider_user(const std::string& provider, const User& user) {
  std::lock_guard lock(mutex_);
  // This entry is also what enables the provider: the authorize route refuses one that has no user
  // here.
  provider_users_[provider] = user.id;
}

std::optional<std::string> FakeAccountPlatform::last_authorization_code() const {
  std::lock_guard lock(mutex_);
  // Empty until the authorize route has made its first code. Linking an identity makes a code too
  // but does not record it here.
  return last_code_;
}

// Does the part of the provider's page and of the service's callback. The authorize route put the
// code into `state`, so a location with state=abc and redirect_uri=R gives R with code=abc.
// Without a state or a usable redirect_uri there is no way back, and the answer is nullopt.
std::optional<std::string> FakeAccountPlatform::provider_return(const std::string& provider_location) {
  auto page = url::parse(provider_location);
  if (!page.ok() || !page->has_query()) return std::nullopt;
  std::string state, redirect_uri;
  for (auto& [key, value] : url::form_decode(page->query())) {
    if (key == "state") state = value;
    if (key == "redirect_uri") redirect_uri = value;
  }
  auto back = url::parse(redirect_uri);
  if (state.empty() || !back.ok()) return std::nullopt;
  back->set_query_pairs({{"code", state}});
  return back->href();
}

void FakeAccountPlatform::set_otp_code(const std::string& email, std::string code) {
  std::lock_guard lock(mutex_);
  // Replaces any code waiting for this address. It does not create a user, so the address needs an
  // account before a verify can succeed.
  otp_codes_[email] = std::move(code);
}

void FakeAccountPlatform::set_sent_otp_code(std::string code) {
  std::lock_guard lock(mutex_);
  // Fixes the code that later "otp" requests will store, whatever the address. Codes already
  // waiting are left as they are.
  sent_otp_code_ = std::move(code);
}

std::optional<std::string> FakeAccountPlatform::otp_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = otp_codes_.find(email);
  if (it == otp_codes_.end()) return std::nullopt;
  return it->second;
}

void FakeAccountPlatform::set_installation_recorded(std::optional<bool> recorded) {
  std::lock_guard lock(mutex_);
  installation_recorded_ = recorded;
}

void FakeAccountPlatform::fail_next(std::string method, std::string path, Reply reply, int times) {
  std::lock_guard lock(mutex_);
  // `path` is the full path without the query, and `times` is the number of requests this fault
  // answers.
  faults_.push_back(Fault{std::move(method), std::move(path), std::move(reply), times});
}

void FakeAccountPlatform::on_platform(std::string method, std::string path, PlatformHandler handler) {
  std::lock_guard lock(mutex_);
  // The path is the bare route after the platform prefix, such as "me". Registering the same
  // method and path again replaces the earlier handler.
  platform_routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeAccountPlatform::on_platform_pattern(std::string method, std::string pattern, PlatformHandler handler) {
  std::lock_guard lock(mutex_);
  // Kept in the order of registration, because the first pattern that matches wins. A narrow
  // pattern has to be added before a wider one.
  pattern_routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

std::vector<RecordedRequest> FakeAccountPlatform::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : server_.requests()) {
    // The path is compared without its query, so requests that differ only in their parameters are
    // all returned.
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void FakeAccountPlatform::set_request_hook(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

Reply FakeAccountPlatform::handle(const RecordedRequest& request) {
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and called after it is released, so a hook may call the
    // setters of this object, which take the same lock.
    hook = hook_;
  }
  if (hook) hook(request);
  {
    std::lock_guard lock(mutex_);
    // Faults come before the key check, so one can answer a request that has no key. The first one
    // added that fits is used.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->method == request.method && it->path == request.path) {
        Reply reply = it->reply;
        // With `times` 2 the first request leaves 1 and the second reaches 0 and removes the
        // fault. The reply is copied beforehand, since erasing destroys the stored one.
        if (--it->times <= 0) faults_.erase(it);
        return reply;
      }
    }
  }
  // The browser opens the authorize address itself, without the key.
  const bool browser = request.method == "GET" && request.path == "/auth/v1/authorize";
  if (!browser && request.header("apikey") != publishable_key_) {
    return Reply::json(401, R"({"message":"No API key found in request"})");
  }
  std::string_view path = request.path;
  if (path.starts_with(kAuthPrefix)) return auth(request, path.substr(kAuthPrefix.size()));
  if (path.starts_with(kPlatformPrefix)) return platform(request, path.substr(kPlatformPrefix.size()));
  return Reply::json(404, R"({"message":"no route"})");
}

std::string FakeAccountPlatform::user_json(const User& user) const {
  json::Value value{{"id", user.id},
                    {"aud", "authenticated"},
                    {"role", "authenticated"},
                    {"email", user.email},
                    {"app_metadata", {{"provider", "email"}}},
                    {"user_metadata", json::Value::object()},
                    {"identities", json::Value::array()},
                    {"created_at", "2026-01-01T00:00:00Z"},
                    {"updated_at", "2026-01-01T00:00:00Z"}};
  // "identities" lists only the providers linked through a completed PKCE exchange, and stays an
  // empty array without any.
  if (auto linked = linked_providers_.find(user.id); linked != linked_providers_.end()) {
    for (const std::string& provider : linked->second) value["identities"].push_back(json::Value{{"provider", provider}});
  }
  if (auto pending = pending_emails_.find(user.id); pending != pending_emails_.end()) {
    // A requested change of address appears beside the old one: "email" keeps its value and
    // "new_email" holds the one still waiting.
    value["new_email"] = pending->second;
  }
  return json::write_compact(value);
}

std::string FakeAccountPlatform::new_session_reply(const std::string& user_id, std::string session_id) {
  // A refresh passes the id of its existing session, and this writes the same entry again. The
  // other sign-ins pass a fresh id and open a new session here.
  sessions_[session_id] = user_id;
  const std::int64_t expires_at = unix_now() + static_cast<std::int64_t>(lifetime_);
  const std::string access = make_token(user_id, session_id, expires_at);
  access_tokens_[access] = session_id;
  const std::string refresh = "rt-" + std::to_string(++counter_) + "-" + codec::Uuid::v4().to_simple_string();
  refresh_tokens_[refresh] = RefreshToken{user_id, session_id, false};
  json::Value reply{{"access_token", access},   {"token_type", "bearer"},      {"expires_in", lifetime_},
                    {"expires_at", expires_at}, {"refresh_token", refresh}};
  // user_json() gives text, so it is parsed back to be nested as an object and not as a quoted
  // string. at() throws for an id without a user.
  reply["user"] = *json::parse(user_json(users_.at(user_id)));
  return json::write_compact(reply);
}

std::optional<FakeAccountPlatform::User> FakeAccountPlatform::bearer_user(const RecordedRequest& request) {
  auto header = request.header("authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  // The lock is taken here, so a caller must not hold it yet. auth() and platform() both ask for
  // the user before they lock.
  std::lock_guard lock(mutex_);
  // 7 is the length of "Bearer " with its space. The user is returned as a copy, which stays
  // usable after the lock is released.
  auto token = access_tokens_.find(header->substr(7));
  if (token == access_tokens_.end()) return std::nullopt;
  auto session = sessions_.find(token->second);
  if (session == sessions_.end()) return std::nullopt;
  return users_.at(session->second);
}

Reply FakeAccountPlatform::auth(const RecordedRequest& request, std::string_view route) {
  const auto query = query_of(request);
  const auto body = body_json(request);
  if (route == "token" && request.method == "POST") {
    const auto grant = query.find("grant_type");
    if (!body || grant == query.end()) return auth_error(400, "validation_failed", "Invalid request");
    std::lock_guard lock(mutex_);
    if (grant->second == "refresh_token") {
      auto token = refresh_tokens_.find(text_member(*body, "refresh_token"));
      // A token whose session has ended is treated like one that never existed.
      if (token == refresh_tokens_.end() || !sessions_.contains(token->second.session_id)) {
        return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      }
      if (token->second.used) {
        return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
      }
      // The used token stays in the map, marked, so that a second try is told "already used" and
      // not "not found". The reply carries the token that takes its place.
      token->second.used = true;
      return Reply::json(200, new_session_reply(token->second.user_id, token->second.session_id));
    }
    if (grant->second == "pkce") {
      auto code = pkce_codes_.find(text_member(*body, "auth_code"));
      if (code == pkce_codes_.end()) return auth_error(404, "flow_state_not_found", "invalid flow state");
      // Copied before the entry is erased. The code is gone before the verifier is checked, so a
      // wrong verifier uses it up and the flow has to start again.
      const PkceCode flow = code->second;
      pkce_codes_.erase(code);
      const auto digest = codec::sha256(text_member(*body, "code_verifier"));
      // The S256 rule of PKCE: the challenge given at the start must equal the base64url form of
      // the verifier's SHA-256. The raw digest bytes are encoded, not their hexadecimal text.
      const std::string challenge =
          codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
      if (challenge != flow.challenge) {
        return auth_error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
      }
      // Set only by the route that links an identity. For a plain sign-in it is empty and nothing
      // is linked.
      if (!flow.linked_provider.empty()) linked_providers_[flow.user_id].insert(flow.linked_provider);
      return Reply::json(200, new_session_reply(flow.user_id, codec::Uuid::v4().to_string()));
    }
    return auth_error(400, "unsupported_grant_type", "unsupported grant type");
  }
  if (route == "authorize" && request.method == "GET") {
    const auto provider = query.find("provider");
    const auto redirect_to = query.find("redirect_to");
    const auto challenge = query.find("code_challenge");
    const auto method = query.find("code_challenge_method");
    std::lock_guard lock(mutex_);
    if (provider == query.end() || !provider_users_.contains(provider->second)) {
      return auth_error(400, "validation_failed", "Unsupported provider: Provider is not enabled");
    }
    if (redirect_to == query.end() || challenge == query.end() || method == query.end() ||
        (method->second != "s256" && method->second != "S256")) {
      return auth_error(400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method");
    }
    const std::string code = codec::Uuid::v4().to_string();
    // The third field, the linked provider, is left out, which marks this code as a plain sign-in
    // when it is exchanged.
    pkce_codes_[code] = PkceCode{challenge->second, provider_users_.at(provider->second)};
    last_code_ = code;
    // The provider's page; once the user agrees, the provider and the service send the browser on
    // to redirect_to with the code (provider_return() does that part).
    auto target = url::parse(std::string("https://") + provider_host(provider->second) + "/authorize");
    // `state` carries the code through the provider's page, where provider_return() picks it up.
    target->set_query_pairs({{"client_id", "kestro-fake"}, {"state", code}, {"redirect_uri", redirect_to->second}});
    return redirect(target->href());
  }
  if (route == "otp" && request.method == "POST") {
    if (!body) return auth_error(400, "validation_failed", "Invalid request");
    const std::string email = text_member(*body, "email");
    if (email.empty()) return auth_error(400, "validation_failed", "An email address is required");
    std::lock_guard lock(mutex_);
    bool known = false;
    for (const auto& [id, user] : users_) known = known || user.email == email;
    // An unknown address gets an account on the spot, so asking for a code serves as sign-up as
    // well as sign-in.
    if (!known) {
      const std::string id = codec::Uuid::v4().to_string();
      users_[id] = User{id, email};
    }
    // Without a fixed code the counter makes one of six digits: for counter 1 it is 100000 + 7919
    // = 107919, and the remainder keeps the result below 1000000. A new request replaces the code
    // still waiting for the address.
    otp_codes_[email] = sent_otp_code_ ? *sent_otp_code_ : std::to_string(100000 + (++counter_ * 7919) % 900000);
    return Reply::json(200, "{}");
  }
  if (route == "verify" && request.method == "POST") {
    if (!body) return auth_error(400, "validation_failed", "Invalid request");
    const std::string email = text_member(*body, "email");
    std::lock_guard lock(mutex_);
    auto code = otp_codes_.find(email);
    // An address without a code and a wrong code get the same answer. A wrong try leaves the
    // stored code in place, while the right one is erased and cannot be used twice.
    if (code == otp_codes_.end() || code->second != text_member(*body, "token")) {
      return auth_error(403, "otp_expired", "Token has expired or is invalid");
    }
    otp_codes_.erase(code);
    for (const auto& [id, user] : users_) {
      if (user.email == email) return Reply::json(200, new_session_reply(id, codec::Uuid::v4().to_string()));
    }
    // Reached when set_otp_code() was called for an address that has no user.
    return auth_error(404, "user_not_found", "User not found");
  }
  if (route == "user" || route == "user/identities/authorize" || route == "logout") {
    // Must come before the lock below, because bearer_user() locks the same mutex.
    auto user = bearer_user(request);
    if (!user) return auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    std::lock_guard lock(mutex_);
    if (route == "user" && request.method == "GET") return Reply::json(200, user_json(*user));
    if (route == "user" && request.method == "PUT") {
      // The new address is only noted as pending. The user's own address does not change, and the
      // reply shows both.
      if (body && body->contains("email")) pending_emails_[user->id] = text_member(*body, "email");
      return Reply::json(200, user_json(*user));
    }
    if (route == "user/identities/authorize" && request.method == "GET") {
      const auto provider = query.find("provider");
      if (provider == query.end()) return auth_error(400, "validation_failed", "provider is required");
      // The answer when the request lacks a redirect address or a challenge. No code is made for
      // it, so there is nothing to exchange later.
      std::string location = "https://identity.provider.invalid/authorize?provider=" + provider->second;
      const auto redirect_to = query.find("redirect_to");
      const auto challenge = query.find("code_challenge");
      if (redirect_to != query.end() && challenge != query.end()) {
        const std::string code = codec::Uuid::v4().to_string();
        // The code belongs to the signed-in user and names the provider, so its exchange adds the
        // identity to this account.
        pkce_codes_[code] = PkceCode{challenge->second, user->id, provider->second};
        auto target = url::parse(std::string("https://") + provider_host(provider->second) + "/authorize");
        target->set_query_pairs({{"client_id", "kestro-fake"}, {"state", code}, {"redirect_uri", redirect_to->second}});
        location = target->href();
      }
      // A script cannot read the target of a redirect that it follows, so it can ask for the
      // address as JSON and open it itself.
      if (query.contains("skip_http_redirect") && query.at("skip_http_redirect") == "true") {
        return Reply::json(200, json::write_compact(json::Value{{"url", location}}));
      }
      return redirect(location);
    }
    if (route == "logout" && request.method == "POST") {
      // scope=local ends this session only: its access and refresh tokens.
      auto header = request.header("authorization");
      // Copied before the erasures, which remove the very entry it is read from.
      const std::string session = access_tokens_.at(header->substr(7));
      std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second == session; });
      std::erase_if(refresh_tokens_, [&](const auto& entry) { return entry.second.session_id == session; });
      sessions_.erase(session);
      Reply reply;
      reply.status = 204;
      return reply;
    }
  }
  // A known route with a method it does not serve ends here too, so it gets 404 and not 405.
  return auth_error(404, "not_found", "no route");
}

std::optional<FakeAccountPlatform::Deletion> FakeAccountPlatform::deletion(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = deletions_.find(id);
  if (found == deletions_.end()) return std::nullopt;
  return found->second;
}

void FakeAccountPlatform::add_deletion(const std::string& id, Deletion deletion) {
  std::lock_guard lock(mutex_);
  deletions_[id] = std::move(deletion);
}

void FakeAccountPlatform::set_deletion_phase(const std::string& id, std::string phase) {
  std::lock_guard lock(mutex_);
  deletions_[id].phase = std::move(phase);
}

// The status of a deletion: the receipt's secret stands in for a bearer token.
Reply FakeAccountPlatform::deletion_status(const RecordedRequest& request, std::string_view id) {
  auto body = json::parse(request.body);
  std::lock_guard lock(mutex_);
  auto found = deletions_.find(std::string(id));
  // A bad body, a missing receipt, an unknown id and a wrong receipt give the same 404, so the
  // reply does not tell which one it was. The order matters: the receipt is compared only once the
  // body and the entry are known to exist.
  if (!body.ok() || !body->is_object() || !body->contains("receipt") || found == deletions_.end() ||
      (*body)["receipt"] != found->second.receipt) {
    return platform_error(404, "DELETION_NOT_FOUND");
  }
  json::Value reply{{"id", found->first}, {"phase", found->second.phase}, {"error_code", nullptr}};
  return Reply::json(200, json::write_compact(reply));
}

Reply FakeAccountPlatform::platform(const RecordedRequest& request, std::string_view route) {
  constexpr std::string_view kDeletionStatus = "me/deletions/";
  // Comes before the sign-in check, since the receipt alone entitles the caller to the status. The
  // closing slash keeps "me/deletions", which starts a deletion, out of this branch.
  if (request.method == "POST" && route.starts_with(kDeletionStatus)) {
    return deletion_status(request, route.substr(kDeletionStatus.size()));
  }
  auto user = bearer_user(request);
  if (!user) return platform_error(401, "AUTH_REQUIRED");
  PlatformHandler handler;
  {
    std::lock_guard lock(mutex_);
    // An exact route is looked up before the patterns, and both before the built-in routes, so a
    // test can replace even "me".
    auto custom = platform_routes_.find({request.method, std::string(route)});
    if (custom != platform_routes_.end()) {
      handler = custom->second;
    } else {
      for (const PatternRoute& pattern : pattern_routes_) {
        if (pattern.method == request.method && route_matches(pattern.pattern, route)) {
          handler = pattern.handler;
          break;
        }
      }
    }
  }
  // Called after the lock is released, so a handler may use the setters of this object.
  if (handler) return handler(request, *user);
  if (auto listen = listen_route(request, route, *user)) return *listen;
  if (route == "ai/actions" && request.method == "POST") return start_action();
  constexpr std::string_view kActions = "ai/actions/";
  // The slash at the end of the prefix separates one action's routes from "ai/actions" itself,
  // which starts a new one.
  if (route.starts_with(kActions)) return cloud_action(request, route.substr(kActions.size()));
  if (route == "me" && request.method == "GET") {
    json::Value me{{"profile", {{"user_id", user->id}, {"email", user->email}, {"email_locale", "en"}}},
                   {"billing", {{"plan", "free"}, {"status", "none"}}}};
    return Reply::json(200, json::write_compact(me));
  }
  if (route == "me/deletions" && request.method == "POST") {
    auto body = json::parse(request.body);
    if (!body.ok() || !body->is_object() || !(*body)["id"].is_string() || !(*body)["receipt"].is_string()) {
      return platform_error(400, "INVALID_REQUEST");
    }
    std::lock_guard lock(mutex_);
    const std::string id = (*body)["id"].get<std::string>();
    // A deletion begins in the "billing" phase and moves on only when a test calls
    // set_deletion_phase().
    deletions_[id] = Deletion{user->id, (*body)["receipt"].get<std::string>(), "billing"};
    return Reply::json(202, json::write_compact(json::Value{{"id", id}}));
  }
  if (route == "me/installation" && request.method == "POST") {
    std::lock_guard lock(mutex_);
    json::Value reply = json::Value::object();
    // When no value is set the member is left out altogether, so a client can be tested against a
    // reply without it.
    if (installation_recorded_) reply["recorded"] = *installation_recorded_;
    return Reply::json(200, json::write_compact(reply));
  }
  return platform_error(404, "NOT_FOUND");
}

void FakeAccountPlatform::set_action(const std::string& id, json::Value snapshot) {
  std::lock_guard lock(mutex_);
  actions_[id] = std::move(snapshot);
}

void FakeAccountPlatform::set_recoverable_action(const std::string& id, json::Value snapshot) {
  std::lock_guard lock(mutex_);
  // Kept apart from `actions_`, so a GET for the id answers 404 until the client asks to recover
  // it.
  recoverable_actions_[id] = std::move(snapshot);
}

std::optional<json::Value> FakeAccountPlatform::action(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = actions_.find(id);
  if (it == actions_.end()) return std::nullopt;
  return it->second;
}

void FakeAccountPlatform::script_action_start(json::Value snapshot) {
  std::lock_guard lock(mutex_);
  // Starts are queued and each start request takes the oldest. `false` selects a plain JSON reply
  // instead of an event stream.
  action_starts_.push_back(ActionStart{false, std::move(snapshot), {}});
}

void FakeAccountPlatform::script_action_events(std::vector<std::pair<std::string, json::Value>> events) {
  std::lock_guard lock(mutex_);
  json::Value snapshot;
  for (const auto& [event, data] : events) {
    // The last "action" or "completed" event becomes the state that later GETs return. For a
    // running "action" followed by a "completed" that is the completed one. Without either the
    // snapshot stays null and the start registers no action.
    if (event == "action" || event == "completed") snapshot = data;
  }
  action_starts_.push_back(ActionStart{true, std::move(snapshot), std::move(events)});
}

Reply FakeAccountPlatform::start_action() {
  std::lock_guard lock(mutex_);
  // A start that no test scripted gets an error code of its own, which makes the forgotten setup
  // easy to recognise.
  if (action_starts_.empty()) return platform_error(503, "ACTION_START_UNSCRIPTED");
  ActionStart start = std::move(action_starts_.front());
  action_starts_.pop_front();
  // The action is registered before the reply is sent, so a client that loses the stream can
  // already ask for it by id.
  if (start.snapshot.is_object() && start.snapshot["id"].is_string()) {
    actions_[start.snapshot["id"].get<std::string>()] = start.snapshot;
  }
  if (!start.stream) return Reply::json(200, json::write_compact(start.snapshot));
  std::vector<Part> parts;
  for (const auto& [event, data] : start.events) {
    // The delay of 0 ms sends the events one after another without a pause.
    parts.push_back(Part{std::chrono::milliseconds{0}, stream_event(event, data)});
  }
  return Reply::event_stream(std::move(parts));
}

Reply FakeAccountPlatform::cloud_action(const RecordedRequest& request, std::string_view rest) {
  constexpr std::string_view kRecover = "/recover";
  std::lock_guard lock(mutex_);
  if (request.method == "POST" && rest.ends_with(kRecover)) {
    // Cuts the suffix off, so "x/recover" gives the id "x".
    const std::string id(rest.substr(0, rest.size() - kRecover.size()));
    auto lost = recoverable_actions_.find(id);
    if (lost == recoverable_actions_.end()) return platform_error(404, "ACTION_NOT_FOUND");
    // Recovery moves the snapshot over to the known actions. A second recover for the same id gets
    // 404, while GET and DELETE now find it.
    actions_[id] = lost->second;
    recoverable_actions_.erase(lost);
    return Reply::json(200, json::write_compact(actions_[id]));
  }
  auto known = actions_.find(std::string(rest));
  if (known == actions_.end()) return platform_error(404, "ACTION_NOT_FOUND");
  json::Value& snapshot = known->second;
  if (request.method == "GET") return Reply::json(200, json::write_compact(snapshot));
  if (request.method == "DELETE") {
    // Only a running action changes. One that has already ended keeps its status and result, and
    // the reply is still 200 with the snapshot, so a client whose cancel came too late gets the
    // finished work.
    if (snapshot["status"] == "running") {
      snapshot["status"] = "cancelled";
      snapshot["result"] = nullptr;
      snapshot["source"] = nullptr;
    }
    json::Value reply{{"id", snapshot["id"]}, {"status", snapshot["status"]}, {"snapshot", snapshot}};
    return Reply::json(200, json::write_compact(reply));
  }
  // Reached only for a known id, since an unknown one has already been answered with 404.
  return platform_error(405, "METHOD_NOT_ALLOWED");
}

}  // namespace kestro::test_support
