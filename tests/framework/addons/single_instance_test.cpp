// The hand-over between a second launch and the running instance, over a real AF_UNIX socket:
// what travels, who may send it, and what the sender hears. (Two real processes: the display
// tests.)
#include "framework/addons/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "framework/addons/errors.h"

namespace kestro::framework::single_instance {
namespace {

using namespace std::chrono_literals;

// The limit of hand-overs and waits that end as soon as the listener answered: a hang guard.
constexpr auto kPatience = 60s;

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-si-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    socket = dir / "instance.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Listener::OnLaunch record() {
    return [this](Launch launch) {
      std::lock_guard lock(mu);
      received.push_back(std::move(launch));
      on_thread = std::this_thread::get_id();
      arrived.notify_all();
    };
  }

  std::filesystem::path dir;
  std::filesystem::path socket;
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Launch> received;
  std::thread::id on_thread;
};

TEST_F(HandOver, ArgumentsAndFolderReachTheRunningInstance) {
  auto listener = Listener::start(socket, ::geteuid(), record());
  ASSERT_TRUE(listener.ok()) << listener.error();
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Arguments are bytes: empty ones, NULs and invalid UTF-8 arrive as they left.
  const Launch launch{
      {"/usr/bin/kestro", "kestro://billing/callback", "", std::string("a\0b", 3), "\xff\xfe"},
      "/home/someone/Documents"};
  ASSERT_TRUE(hand_over(socket, launch, kPatience).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, kPatience, [&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), launch);
    EXPECT_NE(on_thread, std::this_thread::get_id());
  }
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(HandOver, ConnectionsOfAnotherUserAreRefusedUnread) {
  // The instance belongs to another user: our own connection is a stranger's to it.
  auto listener = Listener::start(socket, ::geteuid() + 1, record());
  ASSERT_TRUE(listener.ok()) << listener.error();
  const Status sent = hand_over(socket, Launch{{"kestro", "kestro://auth/callback"}, "/"}, kPatience);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), addons::kHandOverRefused);
  listener->reset();
  EXPECT_TRUE(received.empty());
}

TEST_F(HandOver, ASlowSenderIsCutOffAtItsDeadlineAndHoldsUpNoHandOver) {
  auto listener = Listener::start(socket, ::geteuid(), record());
  ASSERT_TRUE(listener.ok()) << listener.error();

  // A same-user peer dripping a message one byte every 250 ms: each byte comes well within any
  // pause a reader allows between bytes, and the whole would take far longer than the deadline.
  const int drip = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(drip, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(drip, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto connected = std::chrono::steady_clock::now();
  const std::string message = encode_launch(Launch{{"kestro", std::string(100, 'x')}, "/"});
  constexpr std::size_t kDrops = 40;  // 10 s of dripping, never the whole message
  ASSERT_GT(message.size(), kDrops);
  std::optional<std::chrono::steady_clock::duration> cut_after;
  char answer = 0;
  std::thread dripper([&] {
    for (std::size_t i = 0; i < kDrops; ++i) {
      if (::send(drip, &message[i], 1, MSG_NOSIGNAL) != 1) break;
      pollfd hung_up{drip, POLLIN, 0};
      if (::poll(&hung_up, 1, 250) == 1) {
        cut_after = std::chrono::steady_clock::now() - connected;
        (void)::recv(drip, &answer, 1, 0);
        break;
      }
    }
  });

  // Meanwhile a second launch hands over, and another one after the slow peer is gone.
  const Launch during{{"kestro", "kestro://billing/callback"}, "/home/someone"};
  const Status first = hand_over(socket, during, kPatience);
  dripper.join();
  ::close(drip);
  EXPECT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(cut_after.has_value()) << "the dripping peer was never cut off";
  EXPECT_GE(*cut_after, Listener::kMessageDeadline);
  EXPECT_LT(*cut_after, 10s);
  EXPECT_EQ(answer, 0) << "the cut-off peer got an answer";

  const Launch after{{"kestro", "kestro://auth/callback"}, "/"};
  const Status second = hand_over(socket, after, kPatience);
  ASSERT_TRUE(second.ok()) << second.error();
  std::unique_lock lock(mu);
  ASSERT_TRUE(arrived.wait_for(lock, kPatience, [&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<Launch>{during, after}));
}

TEST_F(HandOver, NobodyListeningTimesOut) {
  const Status sent = hand_over(socket, Launch{{"kestro"}, "/"}, 40ms);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), addons::kHandOverTimedOut);
}

TEST(HandOverMessage, MalformedBytesAreRefused) {
  const std::string good = encode_launch(Launch{{"kestro", "x"}, "/tmp"});
  ASSERT_TRUE(decode_launch(good).ok());
  std::string huge_count = good;
  huge_count[4] = '\xff';
  huge_count[7] = '\x7f';
  for (const std::string& bytes :
       {std::string(), good.substr(0, good.size() - 1), good + "x", "KSI2" + good.substr(4), huge_count}) {
    EXPECT_FALSE(decode_launch(bytes).ok());
  }
}

}  // namespace
}  // namespace kestro::framework::single_instance
