// Upgrade-dialog requests: the one pending request, who may take it, and the workspace brought
// forward for it, through the commands as the pages call them.
#include "src/windows/pro_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "src/windows/errors.h"
#include "src/windows/settings_aside.h"
#include "tests/src/windows/window_calls.h"

namespace kestro::windows {
namespace {

using testing::WindowsHarness;
using testing::call;

class ProRequests : public ::testing::Test {
 protected:
  // Sends the command from the page of the given window. The answer is null on success and the
  // error text on a refusal.
  json::Value request(std::string_view from, const std::string& owner, const char* reason) {
    return call(shell, from, "open_pro_window", {{"owner", owner}, {"reason", reason}});
  }

  WindowsHarness shell;
  // Written in lower case, the form in which an owner is handed back.
  const std::string owner = "67e55044-10b1-426f-9247-bb680e5fe0c8";
};

TEST_F(ProRequests, ARequestIsTakenOnceAndANewerOneReplacesAnOlder) {
  // Listening starts before the first request, so that each announcement is counted.
  shell.listen(kProRequestedEvent);
  EXPECT_EQ(call(shell, "main", "take_pro_request"), nullptr);

  // The same id in upper case. It is accepted, and taking the request gives it back in lower case.
  ASSERT_EQ(request("main", "67E55044-10B1-426F-9247-BB680E5FE0C8", "credits"), nullptr);
  EXPECT_EQ(call(shell, "main", "take_pro_request").dump(), R"({"owner":")" + owner + R"(","reason":"credits"})");
  EXPECT_EQ(call(shell, "main", "take_pro_request"), nullptr);

  ASSERT_EQ(request("main", owner, "upgrade"), nullptr);
  // Replaces "upgrade" before anyone took it. Both are still announced, which makes three events
  // together with "credits", although only two requests can be taken.
  ASSERT_EQ(request("main", owner, "welcome"), nullptr);
  EXPECT_EQ(call(shell, "main", "take_pro_request")["reason"], "welcome");
  EXPECT_EQ(shell.events(kProRequestedEvent).size(), 3u);
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_TRUE(shell.window("main").focused);
}

TEST_F(ProRequests, OnlyTheWorkspaceTakesTheRequestOrEndsTheDialog) {
  ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
  ASSERT_EQ(request("main", owner, "upgrade"), nullptr);
  // The refusal must come before the request is removed, or the workspace would find nothing to
  // take below.
  EXPECT_EQ(call(shell, "settings", "take_pro_request"), std::string(kInvalidWindow));
  EXPECT_EQ(call(shell, "settings", "pro_dialog_closed", {{"restore", true}}), std::string(kInvalidWindow));
  EXPECT_EQ(call(shell, "main", "take_pro_request")["reason"], "upgrade") << "the refused take left the request";
}

TEST_F(ProRequests, AnUnknownReasonStoresNothing) {
  const json::Value refused = request("main", owner, "gold");
  ASSERT_TRUE(refused.is_string());
  EXPECT_TRUE(refused.get<std::string>().starts_with("invalid args `reason` for command `open_pro_window`"))
      << refused.dump();
  // The reason is checked before anything is stored, so no half-made request is left waiting.
  EXPECT_EQ(call(shell, "main", "take_pro_request"), nullptr);
}

// The request and the step-aside belong to one running application: another one (a test's second
// shell) sees neither.
TEST_F(ProRequests, TheRequestAndTheStepAsideAreTheApplicationsOwn) {
  ASSERT_EQ(call(shell, "main", "open_settings_window"), nullptr);
  ASSERT_EQ(call(shell, "settings", "present_auxiliary_window"), nullptr);
  ASSERT_EQ(request("settings", owner, "credits"), nullptr);
  // Asking from the visible settings window makes it step aside for the dialog, which gives this
  // shell a state that the other one must not share.
  ASSERT_EQ(settings_aside::current(shell.windows()).phase, settings_aside::Phase::kHiddenForDialog);
  {
    // Built while the first shell is still alive, so state kept in a global would show up here.
    WindowsHarness other;
    EXPECT_EQ(call(other, "main", "take_pro_request"), nullptr);
    EXPECT_EQ(settings_aside::current(other.windows()), settings_aside::State{});
  }
  EXPECT_EQ(call(shell, "main", "take_pro_request")["reason"], "credits");
}

TEST_F(ProRequests, WithoutAWorkspaceTheRequestWaitsForTheNextOne) {
  // Once the workspace is gone, a page is still needed to send the request from.
  ASSERT_EQ(call(shell, "main", "open_about_window"), nullptr);
  ASSERT_TRUE(shell.app().get_window("main")->destroy().ok());
  // Lets the closing of the window finish before the request is made.
  framework::fake::pump();
  EXPECT_EQ(request("about", owner, "credits"), nullptr);
  // Called directly with the label "main", because there is no workspace page left to send the
  // command.
  EXPECT_EQ(take_pro_request(shell.windows(), "main")->value().reason, ProReason::kCredits);
}

}  // namespace
}  // namespace kestro::windows
