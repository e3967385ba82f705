// Where captures are written: without a runtime folder the host makes a private one for the run
// and removes it with itself.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/shell/autopilot_host.h"

namespace kestro::app {
namespace {

class NoRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(NoRuntimeFolder, TheFallbackScreenshotFolderIsPrivateKeptForTheRunAndRemovedWithTheHost) {
  std::filesystem::path folder;
  {
    AppAutopilotHost host(nullptr, nullptr, {}, "app.kestro.test", {}, {}, nullptr);
    auto first = host.screenshot_folder();
    ASSERT_TRUE(first.ok()) << first.error();
    folder = *first;
    auto again = host.screenshot_folder();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(folder / "capture.png") << "png";
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Own-key requests go out through the capture store's client (its connect and read limits), to the
// own-key store's vendor hosts; never through the process's shared client.
TEST(AutopilotHost, OwnKeyRequestsUseTheCaptureStoresClient) {
  auto store = std::make_shared<capture_answers::AutopilotStore>();
  ai::ModelListAccess access;
  access.hosts = {"https://127.0.0.1:1", "https://127.0.0.1:2", "https://127.0.0.1:3", "https://127.0.0.1:4"};
  ai::ByokContext byok;
  byok.store = std::make_shared<ai::ByokStore>(access);
  AppAutopilotHost host(nullptr, nullptr, {}, "app.kestro.test", {}, byok, store);
  auto transport = host.completion_transport();
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ(transport->client, *store->completion_client());
  EXPECT_NE(transport->client, *http::shared_client());
  EXPECT_EQ(transport->hosts.groq, "https://127.0.0.1:1");
}

}  // namespace
}  // namespace kestro::app
