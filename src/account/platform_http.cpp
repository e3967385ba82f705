/*
 * Carries a call to the platform API from a transport to a parsed reply or an error code.
 * json_request and json_within pass through send and send_within to send_with, which builds the
 * request from the transport and lets execute run it; a successful body is read afterwards by
 * read_json. When the reply's code is kAuthRequired, send_with asks the store for a newer token
 * and tries again. The transport travels by value, so that token serves the one call; renew is
 * what updates a transport its owner keeps.
 */
#include "src/account/platform_http.h"

#include <algorithm>

#include "base/url/url.h"
#include "src/account/platform_store.h"
#include "src/account/tokens.h"
#include "src/deployment/deployment.h"
#include "src/names/version.h"

namespace kestro::platform {
namespace {

// Decides whether a reply's text may become an error code. A 404 whose body carries the code
// "not_found" fails here on its lower-case letters and ends as kPlatformError.
bool platform_code(const std::string& code) {
  return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A token for a transport whose own was rejected: the cached session's token is expired (when it
// is still the rejected one) and renewed. None when there is no new token.
asio::awaitable<Result<std::optional<std::string>>> replace_rejected_token(std::shared_ptr<PlatformStore> store,
                                                                           std::string rejected) {
  // No store, no readable configuration and no new token count as no renewal rather than as
  // errors, so send_with hands its caller the first attempt's error.
  if (!store) co_return std::optional<std::string>();
  auto config = store->load_config();
  if (!config.ok()) co_return std::optional<std::string>();
  // Expires the cached session only while it still holds the refused token: another caller may
  // have renewed it meanwhile, and expiring that newer token would force a needless second
  // renewal.
  auto expire = [store, rejected] {
    std::optional<Session>& slot = store->session_on_sequence();
    // The smallest instant lies before the clock reading plus the reuse margin, so
    // plan_on_sequence cannot reuse this token and starts or joins a renewal.
    if (slot && slot->access_token == rejected) slot->expires_at = std::chrono::nanoseconds::min();
  };
  auto expiring = store->sequence().run(expire);
  (void)co_await std::move(expiring);
  auto asking = access_token(store, *config);
  auto token = co_await std::move(asking);
  if (!token.ok() || *token == rejected) co_return std::optional<std::string>();
  // A mismatch is returned as an error, not as none: repeating the request with another account's
  // token would run it for the wrong user.
  KESTRO_CO_TRY(same_account(*token, rejected));
  co_return std::optional<std::string>(*token);
}

}  // namespace

// Resolves the path as a relative reference: "me" is appended to the base, "/me" replaces the
// base's whole path yet stays on the origin and passes, and "//host/me" changes the origin and is
// refused before the key and the token go into a header.
Result<http::Request> PlatformTransport::request_with(std::string_view method, std::string_view path,
                                                      const std::optional<json::Value>& body,
                                                      std::string_view token) const {
  auto base = url::parse(base_url);
  if (!base.ok()) return Err(kInvalidPlatformPath);
  auto address = url::parse(path, &*base);
  if (!address.ok() || address->origin() != base->origin()) return Err(kInvalidPlatformPath);
  http::Request request;
  request.method = std::string(method);
  request.url = address->href();
  request.headers.emplace_back("X-Kestro-API-Version", std::string(kApiVersion));
  request.headers.emplace_back("X-Kestro-App-Version", std::string(names::kVersion));
  request.headers.emplace_back("X-Kestro-Platform", std::string(kRegisteredClientPlatform));
  request.headers.emplace_back("apikey", publishable_key);
  request.headers.emplace_back("x-region", region);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write_compact(*body);
  }
  return request;
}

asio::awaitable<Result<PlatformTransport>> transport(std::shared_ptr<PlatformStore> store) {
  // Read before the token is asked for: a sign-out that advances the counter during that wait
  // leaves this transport with an outdated number, and renew refuses it. Read afterwards, the
  // number would hide that sign-out.
  const std::uint64_t generation = store->session_generation()->load(std::memory_order_acquire);
  const PlatformConfig config = KESTRO_CO_TRY(store->load_config());
  auto asking = access_token(store, config);
  auto asked = co_await std::move(asking);
  std::string token = KESTRO_CO_TRY(std::move(asked));
  auto base = config.api_base();
  if (!base.ok()) co_return Err(kInvalidPlatformPath);
  PlatformTransport made{base->href(), config.publishable_key, config.region,  std::move(token),
                         store->client(), store->session_generation(), generation, store};
  co_return made;
}

// The code in the body wins over the status: a 503 carrying "AUTH_REQUIRED" yields that code,
// while a 401 without a usable code yields kPlatformError and so does not make send_with renew.
// Text that is not JSON, or a code that is not a string, falls through to the status.
std::string error_code(int status, std::string_view body) {
  if (auto parsed = json::parse(body); parsed.ok()) {
    const json::Value::json_pointer pointer("/error/code");
    if (parsed->contains(pointer)) {
      const json::Value& code = parsed->at(pointer);
      if (code.is_string() && platform_code(code.get_ref<const std::string&>())) return code.get<std::string>();
    }
  }
  if (status == 429) return std::string(kRateLimited);
  if (status >= 500 && status <= 599) return std::string(kPlatformUnavailable);
  return std::string(kPlatformError);
}

asio::awaitable<Result<std::string>> read_body(http::Response response) {
  response.limit_body(kPlatformBodyCap);
  auto reading = response.read_all(kPlatformBodyCap);
  auto body = co_await std::move(reading);
  if (!body.ok()) {
    co_return Err(std::string(body.error().kind == http::ErrorKind::kBodyTooLarge ? kPlatformResponseTooLarge
                                                                              : kNetworkUnavailable));
  }
  co_return std::move(body).value();
}

asio::awaitable<Result<json::Value>> read_json(http::Response response) {
  auto reading = read_body(std::move(response));
  auto read = co_await std::move(reading);
  const std::string body = KESTRO_CO_TRY(std::move(read));
  auto parsed = json::parse(body);
  if (!parsed.ok()) co_return Err(kInvalidPlatformResponse);
  co_return std::move(parsed).value();
}

// Error replies are read to their end to find the platform's code. When that reading fails, its
// error takes the place of the status: a 500 with more than 16 MiB of body ends as
// kPlatformResponseTooLarge.
asio::awaitable<Result<http::Response>> execute(http::Client client, http::Request request) {
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Err(kNetworkUnavailable);
  http::Response response = std::move(sent).value();
  const int status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  auto reading = read_body(std::move(response));
  auto read = co_await std::move(reading);
  const std::string body = KESTRO_CO_TRY(std::move(read));
  co_return Err(error_code(status, body));
}

asio::awaitable<Result<http::Response>> send_with(PlatformTransport transport, std::string method, std::string path,
                                                  std::optional<json::Value> body,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  // Method, path and body are lent, not moved, since the repeat builds its request from them
  // again.
  http::Request request = KESTRO_CO_TRY(transport.request_with(method, path, body, transport.access_token));
  request.timeout = timeout;
  auto sending = execute(transport.client, std::move(request));
  auto first = co_await std::move(sending);
  if (first.ok() || first.error() != kAuthRequired) co_return std::move(first);

  // The token was refused: once with a renewed one, when there is one.
  auto renewing = replace_rejected_token(transport.renewal, transport.access_token);
  auto renewal = co_await std::move(renewing);
  const std::optional<std::string> renewed = KESTRO_CO_TRY(std::move(renewal));
  if (!renewed) co_return std::move(first);
  http::Request again = KESTRO_CO_TRY(transport.request_with(method, path, body, *renewed));
  again.timeout = timeout;
  auto resending = execute(transport.client, std::move(again));
  co_return co_await std::move(resending);
}

asio::awaitable<Result<http::Response>> send(PlatformTransport transport, std::string method, std::string path,
                                             std::optional<json::Value> body) {
  auto sending = send_with(std::move(transport), std::move(method), std::move(path), std::move(body), std::nullopt);
  co_return co_await std::move(sending);
}

asio::awaitable<Result<http::Response>> send_within(PlatformTransport transport, std::string method,
                                                    std::string path, std::optional<json::Value> body,
                                                    std::chrono::milliseconds timeout) {
  auto sending = send_with(std::move(transport), std::move(method), std::move(path), std::move(body), timeout);
  co_return co_await std::move(sending);
}

// The body is read after send_with has returned, so a reply that breaks off or is not JSON is an
// error and not a reason to repeat the request.
asio::awaitable<Result<json::Value>> json_within(PlatformTransport transport, std::string method, std::string path,
                                                 std::optional<json::Value> body, std::chrono::milliseconds timeout) {
  auto sending = send_within(std::move(transport), std::move(method), std::move(path), std::move(body), timeout);
  auto sent = co_await std::move(sending);
  http::Response reply = KESTRO_CO_TRY(std::move(sent));
  auto reading = read_json(std::move(reply));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<json::Value>> json_request(PlatformTransport transport, std::string method, std::string path,
                                                  std::optional<json::Value> body) {
  auto sending = send(std::move(transport), std::move(method), std::move(path), std::move(body));
  auto sent = co_await std::move(sending);
  http::Response reply = KESTRO_CO_TRY(std::move(sent));
  auto reading = read_json(std::move(reply));
  co_return co_await std::move(reading);
}

// Keeps the old token and returns success when there is no store, no configuration or no token to
// be had, so a passing failure does not stop the owner. The transport must outlive the call, since
// it is read and written after the wait.
asio::awaitable<Status> renew(PlatformTransport* transport) {
  if (transport->session_generation->load() != transport->generation) co_return Err(kAuthRequired);
  std::shared_ptr<PlatformStore> store = transport->renewal;
  if (!store) co_return Status{};
  auto config = store->load_config();
  if (!config.ok()) co_return Status{};
  auto asking = access_token(store, *config);
  auto token = co_await std::move(asking);
  if (!token.ok()) co_return Status{};
  KESTRO_CO_TRY(same_account(*token, transport->access_token));
  // Checked again because a sign-out may have come during the wait; nothing suspends between this
  // check and the assignment of the token.
  if (transport->session_generation->load() != transport->generation) co_return Err(kAuthRequired);
  transport->access_token = std::move(token).value();
  co_return Status{};
}

}  // namespace kestro::platform
