/*
 * Holds the toolkit-independent menu model and the step that registers a Tray with the
 * application. An item's setter changes its field under the item's mutex, releases it and then
 * runs the observers, which is how a shown menu follows texts and enabled states. Changes to a
 * menu's entries notify nobody; describe and find walk the copy that entries() returns, so neither
 * holds a menu's lock while descending into a submenu.
 */
#include "framework/addons/tray.h"

#include "framework/app.h"
#include "framework/image.h"

namespace kestro::framework::tray {
namespace {

constexpr std::string_view kNoSuchPosition = "no menu entry at position ";

void describe_into(const Menu& menu, const std::string& indent, std::vector<std::string>& lines) {
  for (const MenuEntry& entry : menu.entries()) {
    switch (entry.kind) {
      case MenuEntry::Kind::kItem:
        lines.push_back(indent + entry.item->text() + (entry.item->enabled() ? "" : " (disabled)"));
        break;
      case MenuEntry::Kind::kSeparator:
        lines.push_back(indent + "---");
        break;
      case MenuEntry::Kind::kSubmenu:
        lines.push_back(indent + entry.text + " >");
        // A submenu entry without a menu still gets its title line. The recursion ends only if no
        // submenu leads back to a menu above it.
        if (entry.submenu) describe_into(*entry.submenu, indent + "  ", lines);
        break;
    }
  }
}

}  // namespace

MenuItem::MenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator)
    : id_(std::move(id)), accelerator_(std::move(accelerator)), text_(std::move(text)), enabled_(enabled) {}

std::shared_ptr<MenuItem> MenuItem::create(std::string id, std::string text, bool enabled,
                                           std::optional<std::string> accelerator) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MenuItem>(
      new MenuItem(std::move(id), std::move(text), enabled, std::move(accelerator)));
}

std::string MenuItem::text() const {
  ThreadLock lock(mu_);
  return text_;
}

bool MenuItem::enabled() const {
  ThreadLock lock(mu_);
  return enabled_;
}

void MenuItem::set_text(std::string text) {
  {
    ThreadLock lock(mu_);
    // An unchanged text ends here, so observers that set the same text again cannot loop.
    if (text_ == text) return;
    text_ = std::move(text);
  }
  // The block above has released mu_ by now: notify() takes it again, and observers may read
  // text() and enabled().
  notify();
}

void MenuItem::set_enabled(bool enabled) {
  {
    ThreadLock lock(mu_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
  }
  notify();
}

std::uint64_t MenuItem::observe(Observer observer) {
  ThreadLock lock(mu_);
  const std::uint64_t token = next_token_++;
  observers_.emplace(token, std::make_shared<Observer>(std::move(observer)));
  return token;
}

void MenuItem::unobserve(std::uint64_t token) {
  ThreadLock lock(mu_);
  observers_.erase(token);
}

// Runs a copy of the list without the lock, so an observer may subscribe or unsubscribe meanwhile.
// One removed after the copy was taken can still be called once more; the shared_ptr keeps it
// alive until then.
void MenuItem::notify() {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    ThreadLock lock(mu_);
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)(*this);
}

std::shared_ptr<Menu> Menu::create(std::vector<std::shared_ptr<MenuItem>> entries) {
  std::shared_ptr<Menu> menu(new Menu());
  for (auto& item : entries) menu->append(item ? MenuEntry::of(std::move(item)) : MenuEntry::separator());
  return menu;
}

void Menu::append(MenuEntry entry) {
  ThreadLock lock(mu_);
  entries_.push_back(std::move(entry));
}

Status Menu::insert(std::size_t position, MenuEntry entry) {
  ThreadLock lock(mu_);
  // The end itself is allowed: with 3 entries, position 3 appends and 4 fails, whereas
  // remove_at(3) fails.
  if (position > entries_.size()) return Err(std::string(kNoSuchPosition) + std::to_string(position));
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return {};
}

Status Menu::remove_at(std::size_t position) {
  ThreadLock lock(mu_);
  if (position >= entries_.size()) return Err(std::string(kNoSuchPosition) + std::to_string(position));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  return {};
}

std::vector<MenuEntry> Menu::entries() const {
  ThreadLock lock(mu_);
  return entries_;
}

// Searches depth first in entry order, so the first of several items with the same id wins.
std::shared_ptr<MenuItem> Menu::find(std::string_view id) const {
  for (const MenuEntry& entry : entries()) {
    if (entry.kind == MenuEntry::Kind::kItem && entry.item->id() == id) return entry.item;
    if (entry.kind == MenuEntry::Kind::kSubmenu && entry.submenu) {
      if (auto found = entry.submenu->find(id)) return found;
    }
  }
  return nullptr;
}

std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> lines;
  describe_into(menu, "", lines);
  return lines;
}

// The qualification matters: a plain is_png would call this function again without end.
bool is_png(std::string_view bytes) { return framework::is_png(bytes); }

Status Plugin::initialize(App& app) {
  // Registered under the interface type, so app.state<Tray>() finds a supplied tray and the
  // default one alike.
  app.manage<Tray>(tray_ ? tray_ : make_appindicator_tray(app));
  return {};
}

}  // namespace kestro::framework::tray
