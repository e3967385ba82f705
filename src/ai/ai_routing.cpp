/*
 * Turns the two routing commands into account requests on a single path: reading is a GET without
 * a body, saving a POST with the JSON built by routing_save_body. Both go through routing_request,
 * and its result, reply or error, is returned unchanged.
 */
#include "src/ai/ai_routing.h"

#include <optional>
#include <utility>

#include "src/account/platform_http.h"
#include "src/platform/account_call.h"

namespace kestro::ai {

namespace {

// One platform request as account work: the gate is held until the reply has been read.
asio::awaitable<Result<json::Value>> routing_request(platform::PlatformContext context, std::string method,
                                                     std::optional<json::Value> body) {
  // The context is moved into the request, which then owns what it needs while the calling
  // coroutine is suspended.
  return platform::account_json_request(std::move(context), std::move(method), std::string(kRoutingPath),
                                        std::move(body));
}

}  // namespace

json::Value routing_save_body(const std::string& group, const std::string& profile_id, std::uint64_t revision) {
  json::Value body = json::Value::object();
  body["group"] = group;
  body["profile_id"] = profile_id;
  // Passed on as the caller gave it; this code neither raises the number nor compares it.
  body["revision"] = revision;
  return body;
}

asio::awaitable<Result<json::Value>> ai_routing_settings(platform::PlatformContext context) {
  auto requesting = routing_request(std::move(context), "GET", std::nullopt);
  auto reply = co_await std::move(requesting);
  co_return reply;
}

asio::awaitable<Result<json::Value>> ai_routing_save(platform::PlatformContext context, std::string group,
                                                     std::string profile_id, std::uint64_t revision) {
  json::Value body = routing_save_body(group, profile_id, revision);
  auto requesting = routing_request(std::move(context), "POST", std::move(body));
  auto reply = co_await std::move(requesting);
  co_return reply;
}

}  // namespace kestro::ai
