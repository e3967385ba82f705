// Sleep and wake as logind announces them: the signal PrepareForSleep(true) comes before the system
// suspends and PrepareForSleep(false) after it resumes. The signal is received on a thread of our
// own with its own GLib main context, so it depends on no other main loop. Without a system bus
// nothing is announced and audio simply is not closed for sleep.
#include <gio/gio.h>
#include <pthread.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

#include "native/audio/system_audio.h"

namespace kestro::native::audio {
namespace {

class LogindSleepWake final : public SleepWakeSource {
 public:
  explicit LogindSleepWake(std::string bus_address) : bus_address_(std::move(bus_address)) {}
  ~LogindSleepWake() override { unsubscribe(); }

  void subscribe(std::function<void()> will_sleep, std::function<void()> did_wake) override {
    if (thread_.joinable()) return;
    will_sleep_ = std::move(will_sleep);
    did_wake_ = std::move(did_wake);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    thread_ = std::thread([this, &subscribed] { run(subscribed); });
    ready.wait();
  }

  void unsubscribe() override {
    if (!thread_.joinable()) return;
    // Quitting from inside the loop: a quit before the loop runs would be forgotten.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
  }

 private:
  void run(std::promise<void>& subscribed) {
    pthread_setname_np(pthread_self(), "audio-sleep");
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus =
        bus_address_.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)
            : g_dbus_connection_new_for_address_sync(
                  bus_address_.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr);
    guint subscription = 0;
    if (bus != nullptr) {
      subscription = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSleepWake::on_signal, this, nullptr);
    }
    subscribed.set_value();
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer user) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    auto* self = static_cast<LogindSleepWake*>(user);
    if (starting) {
      self->will_sleep_();
    } else {
      self->did_wake_();
    }
  }

  const std::string bus_address_;
  // Set before the thread starts; called only on it.
  std::function<void()> will_sleep_;
  std::function<void()> did_wake_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SleepWakeSource> make_logind_sleep_wake(std::string bus_address) {
  return std::make_shared<LogindSleepWake>(std::move(bus_address));
}

}  // namespace kestro::native::audio
