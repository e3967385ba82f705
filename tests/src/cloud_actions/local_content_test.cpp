#include "src/cloud_actions/local_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "src/cloud_actions/errors.h"
#include "tests/support/temp_folder.h"

namespace kestro::cloud_actions {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class LocalResults : public ::testing::Test {
 protected:
  ActionRequest request(ActionKind kind, std::optional<codec::Uuid> session) const {
    ActionRequest made;
    made.id = id;
    made.kind = kind;
    made.session_id = session;
    return made;
  }
  ActionSnapshot snapshot(ActionStatus status, std::optional<std::string> result) const {
    ActionSnapshot made;
    made.id = id;
    made.status = status;
    made.result = std::move(result);
    return made;
  }
  std::filesystem::path results() const { return folder.path() / "cloud-actions" / owner.to_string() / "results"; }
  std::filesystem::path result_file() const { return results() / (id.to_string() + ".json"); }

  test_support::TempFolder folder;
  DataDirectory data{folder.path()};
  codec::Uuid owner = *codec::Uuid::parse("7A0C3F5E-2B4D-4E6F-8A1B-3C5D7E9F1A2B");
  codec::Uuid id = *codec::Uuid::parse("0b5c2a7e-9d31-4f60-8e2a-4c1d9b7f3e55");
  codec::Uuid session = *codec::Uuid::parse("c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f");
};

TEST_F(LocalResults, AFinishedActionIsSavedPrivatelyAndReadBack) {
  ActionSnapshot done = snapshot(ActionStatus::kCompleted, "The answer.");
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kScreen, std::nullopt), done).ok());
  EXPECT_EQ(test_support::read_text(result_file()),
            "{\n"
            "  \"session_id\": null,\n"
            "  \"kind\": \"screen\",\n"
            "  \"snapshot\": {\n"
            "    \"id\": \"0b5c2a7e-9d31-4f60-8e2a-4c1d9b7f3e55\",\n"
            "    \"status\": \"completed\",\n"
            "    \"result\": \"The answer.\",\n"
            "    \"error_code\": null,\n"
            "    \"source\": null,\n"
            "    \"expires_at\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(result_file()), 0600u);
  for (auto dir : {results(), results().parent_path(), results().parent_path().parent_path()}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  auto read = local_snapshot(data, owner, id);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, done);

  // A later save replaces it; a running snapshot is not saved at all.
  ActionSnapshot failed = snapshot(ActionStatus::kFailed, std::nullopt);
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kScreen, session), failed).ok());
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kScreen, session),
                                snapshot(ActionStatus::kRunning, std::nullopt))
                  .ok());
  EXPECT_EQ(*local_snapshot(data, owner, id), failed);
}

TEST_F(LocalResults, ACompletedCompressionBecomesItsSessionsLatest) {
  ActionSnapshot done = snapshot(ActionStatus::kCompleted, R"({"through_seq":4})");
  ASSERT_TRUE(save_local_result(data, owner, request(ActionKind::kContextCompression, session), done).ok());
  const auto record = results() / "compressions" / (session.to_string() + ".json");
  EXPECT_EQ(test_support::read_text(record), "\"" + id.to_string() + "\"");
  EXPECT_EQ(mode_of(record.parent_path()), 0700u);

  // Without a session the result is kept, and the request was wrong.
  std::filesystem::remove_all(results());
  auto saved = save_local_result(data, owner, request(ActionKind::kContextCompression, std::nullopt), done);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kInvalidBody);
  EXPECT_TRUE(std::filesystem::exists(result_file()));
  EXPECT_FALSE(std::filesystem::exists(results() / "compressions"));
}

TEST_F(LocalResults, WhatCannotBeReadIsNotASavedResult) {
  auto nothing = local_snapshot(data, owner, id);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);

  struct Case {
    const char* what;
    std::string content;
    std::string_view error;
  };
  const std::string other = codec::Uuid::v4().to_string();
  const Case cases[] = {
      {"an empty object", "{}", kActionStorageUnavailable},
      {"no JSON", "{\"kind\":", kActionStorageUnavailable},
      {"another action's snapshot",
       R"({"kind":"screen","snapshot":{"id":")" + other + R"(","status":"failed"}})", kInvalidPlatformResponse},
      {"an inconsistent snapshot",
       R"({"kind":"screen","snapshot":{"id":")" + id.to_string() + R"(","status":"failed","result":"x"}})",
       kInvalidPlatformResponse},
  };
  std::filesystem::create_directories(results());
  for (const Case& c : cases) {
    test_support::write_text(result_file(), c.content);
    auto read = local_snapshot(data, owner, id);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  // Missing session_id and unknown keys are fine.
  test_support::write_text(result_file(), R"({"extra":1,"kind":"text","snapshot":{"id":")" + id.to_string() +
                                              R"(","status":"cancelled"}})");
  auto read = local_snapshot(data, owner, id);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)->status, ActionStatus::kCancelled);

  // No data directory, or one where a folder cannot be made.
  auto nowhere = local_snapshot(std::nullopt, owner, id);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), kActionStorageUnavailable);
  test_support::write_text(folder.path() / "file", "x");
  auto blocked = save_local_result(DataDirectory(folder.path() / "file"), owner, request(ActionKind::kScreen, {}),
                                   snapshot(ActionStatus::kFailed, std::nullopt));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), kActionStorageUnavailable);
}

TEST_F(LocalResults, TextRequestsCarryNoLocalContent) {
  async::Runtime runtime{async::RuntimeOptions{.async_threads = 1}};
  ActionRequest asked = request(ActionKind::kScreen, std::nullopt);
  asked.text = "Question";
  asked.local_content = json::Value{{"transcript", "from the page"}};
  auto attached = async::block_on(runtime, attach_local_content(data, &asked, owner), std::chrono::seconds(10));
  ASSERT_TRUE(attached.ok());
  EXPECT_FALSE(asked.local_content);

  ActionRequest sessionless = request(ActionKind::kLiveAnswer, std::nullopt);
  sessionless.local_content = json::Value::object();
  auto refused = async::block_on(runtime, attach_local_content(data, &sessionless, owner), std::chrono::seconds(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kInvalidBody);
  EXPECT_EQ(sessionless.local_content, json::Value::object());
}

}  // namespace
}  // namespace kestro::cloud_actions
