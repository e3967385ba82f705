#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "native/kestro_native.h"
#include "native/capture/permissions.h"

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ScreenPermission, WithoutADisplayNothingIsPermitted) {
  // No X server listens on display 199 (and TCP is never tried for a local display name).
  ScopedEnv display("DISPLAY", ":199");
  EXPECT_FALSE(kestro_screen_permission());
  EXPECT_EQ(kestro_request_screen_permission_status(), 0);
}

// A listening socket on 127.0.0.1 for an X display number from 100 up, which takes connections
// into its backlog and never answers them: an X server that hangs.
class SilentXServer {
 public:
  SilentXServer() {
    for (int number = 100; number < 200 && display_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
        fd_ = fd;
        display_ = number;
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentXServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The DISPLAY that reaches it, or empty when no port was free.
  std::string display() const { return display_ < 0 ? "" : "127.0.0.1:" + std::to_string(display_); }

 private:
  int fd_ = -1;
  int display_ = -1;
};

TEST(ScreenPermission, AnXServerThatNeverAnswersGivesNoAnswerAtTheBound) {
  SilentXServer server;
  ASSERT_FALSE(server.display().empty()) << "no free port for a display";
  ScopedEnv display("DISPLAY", server.display().c_str());
  // The bound is the only way out: the server never answers.
  EXPECT_EQ(kestro::native::permissions::screen_permission_status_within(std::chrono::milliseconds(200)), -1);
}

TEST(ApplicationIdentifier, IsTheSameBorrowedReverseDnsNameEveryTime) {
  const char* first = kestro_application_identifier();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(std::strchr(first, '.'), nullptr) << first;
  EXPECT_EQ(kestro_application_identifier(), first);
  EXPECT_STREQ(kestro_application_identifier(), first);
}

// An operation that keeps its completion for the test to call when it likes.
struct HeldCompletion {
  kestro_completion complete = nullptr;
  void* state = nullptr;
};

void hold(void* context, kestro_completion complete, void* state) {
  auto* held = static_cast<HeldCompletion*>(context);
  held->complete = complete;
  held->state = state;
}

void complete_at_once(void* context, kestro_completion complete, void* state) {
  complete(state, *static_cast<int*>(context));
}

void complete_on_another_thread(void* context, kestro_completion complete, void* state) {
  std::thread([value = *static_cast<int*>(context), complete, state] { complete(state, value); }).detach();
}

TEST(AwaitCompletion, ReturnsTheResultTheCompletionGives) {
  struct Case {
    kestro_completion_start start;
    int value;
  };
  const Case cases[] = {{&complete_at_once, 7}, {&complete_at_once, 0}, {&complete_on_another_thread, 3},
                        {&complete_on_another_thread, -5}};
  for (const Case& c : cases) {
    int value = c.value;
    // A deadline no loaded machine reaches: the answer comes long before it.
    EXPECT_EQ(kestro_await_completion(c.start, &value, 120'000), c.value);
  }
}

TEST(AwaitCompletion, GivesUpAtTheDeadlineAndALateCompletionChangesNothing) {
  HeldCompletion held;
  EXPECT_EQ(kestro_await_completion(&hold, &held, 1), -1);
  ASSERT_NE(held.complete, nullptr);
  // The waiter is gone; the completion still has what it writes to (AddressSanitizer watches).
  held.complete(held.state, 1);

  EXPECT_EQ(kestro_await_completion(nullptr, nullptr, 1), -1);
}

}  // namespace
