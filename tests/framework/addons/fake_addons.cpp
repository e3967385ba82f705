/*
 * Implements in-memory fakes that store what the code under test asks for, while the test plays
 * the user through calls such as choose, answer_pick, press and second_launch. Failures are set up
 * beforehand through fail_next_create, fail_with, an error field or the taken set. Dialogs and the
 * opener lock a mutex around their records; the tray, launch-at-login and key grabber fakes take
 * no lock, so concurrent use needs ordering by the caller.
 */
#include "tests/framework/addons/fake_addons.h"

#include <thread>

#include "framework/addons/errors.h"

namespace kestro::framework::fake {

void FakeTrayIcon::choose(App& app, const std::string& item_id) {
  // The lookup uses the menu set last, so an id found only in an earlier entry of menus_shown does
  // nothing.
  if (!options.menu || !options.menu->find(item_id) || !options.on_menu_event) return;
  options.on_menu_event(app, item_id);
}

Status FakeTrayIcon::set_menu(std::shared_ptr<tray::Menu> menu) {
  if (!menu) return Err(std::string(addons::kTrayNoMenu));
  // Copied here and moved on the next line; in the other order options.menu would end up null.
  options.menu = menu;
  menus_shown.push_back(std::move(menu));
  return {};
}

Status FakeTrayIcon::set_tooltip(std::string tooltip) {
  options.tooltip = std::move(tooltip);
  return {};
}

Status FakeTrayIcon::set_icon(std::string png) {
  if (!tray::is_png(png)) return Err(std::string(addons::kTrayIconImageInvalid));
  options.icon_png = std::move(png);
  return {};
}

Result<std::shared_ptr<tray::TrayIcon>> FakeTray::create_icon(tray::TrayIconOptions options) {
  // An injected failure comes before every other check and is used up: a valid call fails once,
  // and the same call then succeeds. The reset is needed because an optional that was moved from
  // still holds a value.
  if (fail_next_create) {
    std::string error = std::move(*fail_next_create);
    fail_next_create.reset();
    return Err(error);
  }
  if (icons_.count(options.id)) return Err(std::string(addons::kTrayIconExists) + options.id);
  if (!options.menu) return Err(std::string(addons::kTrayNoMenu));
  if (!tray::is_png(options.icon_png)) return Err(std::string(addons::kTrayIconImageInvalid));
  auto icon = std::make_shared<FakeTrayIcon>(std::move(options));
  // Reads the menu through the icon, since the parameter was moved from above. The constructor
  // does not record the first menu, so it is done here.
  icon->menus_shown.push_back(icon->options.menu);
  icons_.emplace(icon->id(), icon);
  return std::shared_ptr<tray::TrayIcon>(icon);
}

std::shared_ptr<tray::TrayIcon> FakeTray::icon_by_id(std::string_view id) const { return icon(id); }

void FakeTray::remove_icon(std::string_view id) {
  // Only the map's reference goes; an icon still held elsewhere lives on, and its id can be
  // created again.
  if (const auto it = icons_.find(id); it != icons_.end()) icons_.erase(it);
}

std::shared_ptr<FakeTrayIcon> FakeTray::icon(std::string_view id) const {
  const auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

void RecordingDialogs::show_message(dialog::MessageDialog dialog, std::function<void()> on_closed) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(dialog));
  (void)on_closed;  // never dismissed
}

void RecordingDialogs::pick_files(dialog::OpenFilesDialog dialog, dialog::PickCallback on_done) {
  std::lock_guard lock(mu_);
  // picks_ keeps the whole history while open_ shrinks: after two picks and one answer, picks()
  // has two entries and pending_picks() is 1.
  picks_.push_back(std::move(dialog));
  open_.push_back(std::move(on_done));
}

std::vector<dialog::MessageDialog> RecordingDialogs::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<dialog::OpenFilesDialog> RecordingDialogs::picks() const {
  std::lock_guard lock(mu_);
  return picks_;
}

std::size_t RecordingDialogs::pending_picks() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool RecordingDialogs::answer_pick(dialog::PickedPaths answer) {
  dialog::PickCallback callback;
  {
    std::lock_guard lock(mu_);
    if (open_.empty()) return false;
    callback = std::move(open_.front());
    open_.pop_front();
  }
  // Runs after the lock is released, so a callback may open another pick; with mu_ still held that
  // would lock it twice.
  if (callback) callback(std::move(answer));
  return true;
}

bool RecordingDialogs::drop_pick() {
  // Declared before the lock so that it is destroyed after the unlock: destructors of captured
  // objects may then call back into this class.
  dialog::PickCallback dropped;
  std::lock_guard lock(mu_);
  if (open_.empty()) return false;
  dropped = std::move(open_.front());
  open_.pop_front();
  return true;
}

Status RecordingOpener::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  // The error is copied, not consumed, so failures go on until fail_with(std::nullopt).
  if (error_) return Err(*error_);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

Result<bool> FakeLaunchAtLogin::is_enabled() {
  if (error) return Err(*error);
  return enabled;
}

Status FakeLaunchAtLogin::enable() {
  if (error) return Err(*error);
  enabled = true;
  // Counts successful calls, not transitions: enabling twice adds 2.
  ++changes;
  return {};
}

Status FakeLaunchAtLogin::disable() {
  if (error) return Err(*error);
  enabled = false;
  ++changes;
  return {};
}

Status FakeKeyGrabber::grab(const global_shortcut::Accelerator& accelerator, std::string_view text) {
  // A combination already grabbed through this state is refused like a taken one until ungrab
  // removes it.
  if (state_->taken.count(accelerator) || state_->grabbed.count(accelerator)) {
    return Err(std::string(addons::kShortcutTaken) + std::string(text));
  }
  state_->grabbed.insert(accelerator);
  return {};
}

void FakeKeyGrabber::ungrab(const global_shortcut::Accelerator& accelerator) {
  state_->grabbed.erase(accelerator);
}

void FakeKeyGrabber::set_listener(global_shortcut::GrabListener listener) {
  state_->listener = std::move(listener);
}

bool press(FakeKeyGrabber::State& keyboard, std::string_view accelerator,
           global_shortcut::ShortcutState state) {
  const auto parsed = global_shortcut::parse_accelerator(accelerator);
  if (!parsed.ok() || !keyboard.grabbed.count(*parsed) || !keyboard.listener) return false;
  keyboard.listener(*parsed, state);
  return true;
}

Status FakeSingleInstance::initialize(App& app) {
  // Only pointers are kept, so the app must outlive this use, and initialize must run before
  // second_launch, which dereferences both.
  app_ = &app;
  observers_ = &single_instance::second_launches(app);
  return {};
}

void FakeSingleInstance::second_launch(single_instance::Launch launch) {
  std::thread thread([this, launch = std::move(launch)] {
    if (callback_) callback_(*app_, launch.args, launch.cwd);
    observers_->deliver(launch);
  });
  // Joining lets the test check results right away, but a callback that waits for the calling
  // thread would hang.
  thread.join();
}

}  // namespace kestro::framework::fake
