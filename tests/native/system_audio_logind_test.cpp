// Sleep and wake from logind's PrepareForSleep signal, on a private message bus where the test
// itself owns logind's name and sends the signal.
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "native/audio/system_audio.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kestro::native::audio;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// A dbus-daemon of the test's own on a socket in a private folder.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string listen = "--address=unix:path=" + (folder_.path() / "bus").string();
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(), nullptr};
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The daemon goes with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execvp(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    close(out[1]);
    char c = 0;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

  // A new connection to the bus; null on failure.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  kestro::test_support::TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

// Sends PrepareForSleep(starting) and returns once the bus has routed it: a call to the bus on
// the same connection is answered only after the bus has handled what came before it.
void prepare_for_sleep(GDBusConnection* sender, bool starting) {
  ASSERT_TRUE(g_dbus_connection_emit_signal(sender, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", starting), nullptr));
  GVariant* reply = g_dbus_connection_call_sync(sender, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

struct Announcements {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  std::function<void()> record(std::string what) {
    return [this, what] {
      std::lock_guard lock(mutex);
      seen.push_back(what);
      changed.notify_all();
    };
  }
  std::vector<std::string> await(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kDeadline, [&] { return seen.size() >= count; });
    return seen;
  }
};

// GLib is not instrumented and synchronises its threads with atomics of its own, which
// ThreadSanitizer cannot see.
#ifdef __SANITIZE_THREAD__
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "GLib is not instrumented for ThreadSanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER()
#endif

TEST(LogindSleepWake, PrepareForSleepFromLogindAnnouncesSleepAndWakeUntilUnsubscribed) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  GDBusConnection* logind = bus.connect();
  GDBusConnection* stranger = bus.connect();
  ASSERT_NE(logind, nullptr);
  ASSERT_NE(stranger, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  Announcements announcements;
  auto source = make_logind_sleep_wake(bus.address());
  source->subscribe(announcements.record("sleep"), announcements.record("wake"));

  prepare_for_sleep(stranger, false);  // not from logind: ignored (it would come first)
  prepare_for_sleep(logind, true);
  EXPECT_EQ(announcements.await(1), std::vector<std::string>{"sleep"});
  prepare_for_sleep(logind, false);
  EXPECT_EQ(announcements.await(2), (std::vector<std::string>{"sleep", "wake"}));

  source->unsubscribe();
  prepare_for_sleep(logind, true);
  source.reset();
  EXPECT_EQ(announcements.await(2).size(), 2u);

  g_object_unref(stranger);
  g_object_unref(logind);
}

TEST(LogindSleepWake, WithoutABusNothingIsAnnouncedAndUnsubscribeReturns) {
  SKIP_UNDER_THREAD_SANITIZER();
  kestro::test_support::TempFolder folder;
  Announcements announcements;
  auto source = make_logind_sleep_wake("unix:path=" + (folder.path() / "no-bus").string());
  source->subscribe(announcements.record("sleep"), announcements.record("wake"));
  source->unsubscribe();
  EXPECT_TRUE(announcements.seen.empty());
}

}  // namespace
