// The account's AI routing preferences: the platform's document at "ai/routing", read and changed
// for one group. Both replies are the platform's JSON exactly as received; nothing is kept.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/platform/account_commands.h"

namespace kestro::ai {

inline constexpr const char* kRoutingPath = "ai/routing";

// The save request: {"group", "profile_id", "revision"}, in that order.
json::Value routing_save_body(const std::string& group, const std::string& profile_id, std::uint64_t revision);

asio::awaitable<Result<json::Value>> ai_routing_settings(platform::PlatformContext context);
asio::awaitable<Result<json::Value>> ai_routing_save(platform::PlatformContext context, std::string group,
                                                     std::string profile_id, std::uint64_t revision);

}  // namespace kestro::ai
