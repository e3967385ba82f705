// Recording fakes of the framework's add-ons, for tests of the subsystems that use them. Each one
// takes the place of the real add-on's handle (state object) or of its system side:
//
//   auto tray = std::make_shared<FakeTray>();
//   auto app = *AppBuilder(config).backend(make_fake_backend(desktop))
//                  .plugin(std::make_unique<tray::Plugin>(tray))
//                  .plugin(std::make_unique<FakeSingleInstance>(on_second_launch))
//                  .build();
//   ... install_tray(*app) ...
//   EXPECT_EQ(tray::describe(*tray->icon("kestro-menu-bar")->menu()), (std::vector<std::string>{...}));
//   tray->icon("kestro-menu-bar")->choose(*app, "kestro-menu-bar-quit");
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/addons/autostart.h"
#include "framework/addons/dialog.h"
#include "framework/addons/global_shortcut.h"
#include "framework/addons/opener.h"
#include "framework/addons/single_instance.h"
#include "framework/addons/tray.h"

namespace kestro::framework::fake {

class FakeTrayIcon final : public tray::TrayIcon {
 public:
  explicit FakeTrayIcon(tray::TrayIconOptions options) : options(std::move(options)) {}

  // The user chooses an item of the menu shown now; unknown ids (or items of another menu) do
  // nothing, as with a real menu.
  void choose(App& app, const std::string& item_id);

  const std::string& id() const override { return options.id; }
  std::shared_ptr<tray::Menu> menu() const override { return options.menu; }
  Status set_menu(std::shared_ptr<tray::Menu> menu) override;
  Status set_tooltip(std::string tooltip) override;
  Status set_icon(std::string png) override;

  tray::TrayIconOptions options;
  // Every menu the icon was given, the first one included.
  std::vector<std::shared_ptr<tray::Menu>> menus_shown;
};

class FakeTray final : public tray::Tray {
 public:
  Result<std::shared_ptr<tray::TrayIcon>> create_icon(tray::TrayIconOptions options) override;
  std::shared_ptr<tray::TrayIcon> icon_by_id(std::string_view id) const override;
  void remove_icon(std::string_view id) override;

  // The icon with this id, as the fake it is (nullptr when none).
  std::shared_ptr<FakeTrayIcon> icon(std::string_view id) const;
  // Makes the next create_icon fail with `error`.
  std::optional<std::string> fail_next_create;

 private:
  std::map<std::string, std::shared_ptr<FakeTrayIcon>, std::less<>> icons_;
};

// Dialogs that record what they were asked to show; picks wait until the test answers them.
class RecordingDialogs final : public dialog::Dialogs {
 public:
  void show_message(dialog::MessageDialog dialog, std::function<void()> on_closed) override;
  void pick_files(dialog::OpenFilesDialog dialog, dialog::PickCallback on_done) override;

  std::vector<dialog::MessageDialog> messages() const;
  std::vector<dialog::OpenFilesDialog> picks() const;
  std::size_t pending_picks() const;
  // Answers the oldest open pick (on the calling thread). False when none is open.
  bool answer_pick(dialog::PickedPaths answer);
  // Drops the oldest open pick unanswered, as when the panel's sender goes away.
  bool drop_pick();

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<dialog::MessageDialog> messages_;
  std::vector<dialog::OpenFilesDialog> picks_;
  std::deque<dialog::PickCallback> open_;
};

class RecordingOpener final : public opener::Opener {
 public:
  Status open_url(std::string_view url) override;
  std::vector<std::string> opened() const;
  // Makes every later open_url fail with this text (after recording the URL).
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

class FakeLaunchAtLogin final : public autostart::LaunchAtLogin {
 public:
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  bool enabled = false;
  // When set, every call fails with it and changes nothing.
  std::optional<std::string> error;
  int changes = 0;
};

// A keyboard without an X server: grabs are recorded, combinations marked as taken are refused
// like a grab of another client, and the test presses keys.
class FakeKeyGrabber final : public global_shortcut::KeyGrabber {
 public:
  struct State {
    std::set<global_shortcut::Accelerator> grabbed;
    std::set<global_shortcut::Accelerator> taken;
    global_shortcut::GrabListener listener;
  };

  explicit FakeKeyGrabber(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Status grab(const global_shortcut::Accelerator& accelerator, std::string_view text) override;
  void ungrab(const global_shortcut::Accelerator& accelerator) override;
  void set_listener(global_shortcut::GrabListener listener) override;

 private:
  std::shared_ptr<State> state_;
};

// Presses (or releases) a grabbed combination of a FakeKeyGrabber: false when it is not grabbed.
bool press(FakeKeyGrabber::State& keyboard, std::string_view accelerator,
           global_shortcut::ShortcutState state = global_shortcut::ShortcutState::kPressed);

// The single-instance add-on without a socket: the test makes the second launches.
class FakeSingleInstance final : public framework::Plugin {
 public:
  explicit FakeSingleInstance(single_instance::SecondLaunchCallback callback)
      : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }
  Status initialize(App& app) override;

  // A second launch, delivered on a thread of its own (as the real add-on does); returns when the
  // callback and the observers are done.
  void second_launch(single_instance::Launch launch);

 private:
  single_instance::SecondLaunchCallback callback_;
  App* app_ = nullptr;
  single_instance::SecondLaunches* observers_ = nullptr;
};

}  // namespace kestro::framework::fake
