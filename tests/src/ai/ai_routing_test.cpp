// The routing commands: the platform's reply handed back untouched, the exact save body, the
// revision checked before anything is sent, and the transport's errors passed on.
#include <gtest/gtest.h>

#include <string>

#include "src/account/errors.h"
#include "tests/src/ai/ai_command_fixture.h"

namespace kestro::ai {
namespace {

using AiRouting = testing::AiCommandFixture;

const json::Value kSave{{"group", "text"}, {"profileId", "p-2"}, {"revision", 7}};

TEST_F(AiRouting, BothCommandsReplyWhateverJsonThePlatformSent) {
  signed_in();
  const char* replies[] = {
      R"({"editable":true,"revision":4,"catalog":[],"groups":[],"workflow_last":null,"future":{"b":1,"a":2}})",
      R"([1,"two",null])",
      "null",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    answer("GET", "ai/routing", 200, reply);
    answer("POST", "ai/routing", 200, reply);
    // A braced list is evaluated from left to right, so the settings call comes before the save.
    // The check after the loop relies on this when it expects the first request to be a GET.
    for (const app::Outcome& outcome : {call("ai_routing_settings", json::Value::object()), call("ai_routing_save", kSave)}) {
      ASSERT_TRUE(outcome.ok) << outcome.value.dump();
      // Both sides pass through parse and dump, so only differences in the JSON value count, not
      // spacing. The unknown `future` object, the bare array and the null would not survive being
      // forced into a fixed reply type.
      EXPECT_EQ(outcome.value.dump(), json::Value::parse(reply).dump());
    }
  }
  EXPECT_EQ(sent("ai/routing").front().method, "GET");
}

TEST_F(AiRouting, SaveSendsExactlyGroupProfileAndRevisionUnchanged) {
  signed_in();
  answer("POST", "ai/routing", 200, "{}");
  ASSERT_TRUE(call("ai_routing_save", kSave).ok);
  // Empty strings and a zero revision are valid input and must be sent as they are, not dropped as
  // if missing.
  ASSERT_TRUE(call("ai_routing_save", json::Value{{"group", ""}, {"profileId", ""}, {"revision", 0}}).ok);
  const auto requests = sent("ai/routing");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The page's `profileId` becomes `profile_id` in the body. Comparing the whole text also rules
  // out extra fields.
  EXPECT_EQ(requests[0].body, R"({"group":"text","profile_id":"p-2","revision":7})");
  EXPECT_EQ(requests[1].body, R"({"group":"","profile_id":"","revision":0})");
}

TEST_F(AiRouting, ARevisionThatIsNoUnsignedIntegerIsRefusedWithNothingSent) {
  signed_in();
  answer("POST", "ai/routing", 200, "{}");
  // A fraction, a negative number and a numeral in quotes: none is rounded, wrapped around or
  // converted to fit.
  for (const json::Value& revision : {json::Value(3.5), json::Value(-1), json::Value("7")}) {
    SCOPED_TRACE(revision.dump());
    const app::Outcome refused =
        call("ai_routing_save", json::Value{{"group", "text"}, {"profileId", "p"}, {"revision", revision}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("revision"), std::string::npos) << refused.value.dump();
  }
  // `signed_in()` adds no request of its own, so the whole list can be expected to be empty, not
  // just the routing path.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(AiRouting, TransportFailuresAreTheReply) {
  // Nobody is signed in yet, so both commands fail before sending; signing in has to wait until
  // after these checks.
  EXPECT_EQ(call("ai_routing_settings", json::Value::object()).value.get<std::string>(), platform::kAuthRequired);
  EXPECT_EQ(call("ai_routing_save", kSave).value.get<std::string>(), platform::kAuthRequired);
  EXPECT_TRUE(sent("ai/routing").empty());

  signed_in();
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // A success status with an empty body is still a failure, since it holds no JSON. An error code
  // in the body wins over the status only in the upper-case form: `ROUTING_LOCKED` is passed on,
  // while `lower_case` is ignored and 429 gives `RATE_LIMITED`.
  const Case cases[] = {
      {200, "", "INVALID_PLATFORM_RESPONSE"},
      {429, R"({"error":{"code":"lower_case"}})", "RATE_LIMITED"},
      {429, R"({"error":{"code":"ROUTING_LOCKED"}})", "ROUTING_LOCKED"},
      {503, "{}", "PLATFORM_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer("GET", "ai/routing", c.status, c.body);
    const app::Outcome failed = call("ai_routing_settings", json::Value::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.get<std::string>(), c.error);
  }
}

}  // namespace
}  // namespace kestro::ai
