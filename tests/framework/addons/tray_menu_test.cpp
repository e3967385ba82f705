// The menu model behind the menu-bar icon: shared items, edits by position, and what a person
// reads; the image check of icons.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <thread>

#include "framework/addons/tray.h"

namespace kestro::framework::tray {
namespace {

using Lines = std::vector<std::string>;

TEST(TrayMenu, SharedItemsShowOneTextInEveryMenu) {
  auto show = MenuItem::create("show", "Show Kestro");
  auto pin = MenuItem::create("pin", "Pin Kestro");
  auto about = MenuItem::create("about", "About Kestro");
  auto quit = MenuItem::create("quit", "Quit");
  // A null pointer in the list makes a separator, which describe prints as "---". Both menus hold
  // the same item objects, so one set_text must show up in each.
  auto signed_in = Menu::create({show, pin, nullptr, about, quit});
  auto signed_out = Menu::create({show, nullptr, about, quit});
  EXPECT_EQ(describe(*signed_out), (Lines{"Show Kestro", "---", "About Kestro", "Quit"}));

  // A plain int is enough although the observer runs on another thread: join orders that write
  // before the reads below.
  int heard = 0;
  const auto token = show->observe([&](const MenuItem& item) {
    ++heard;
    EXPECT_EQ(item.text(), "Hide Kestro");
  });
  // From another thread, as a state change may come.
  std::thread([&] { show->set_text("Hide Kestro"); }).join();
  show->set_text("Hide Kestro");  // no change, no notice
  // The observer is on show alone, so this change must leave heard at 1. Only signed_in holds pin,
  // so only its description gains "(disabled)".
  pin->set_enabled(false);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(describe(*signed_in),
            (Lines{"Hide Kestro", "Pin Kestro (disabled)", "---", "About Kestro", "Quit"}));
  EXPECT_EQ(describe(*signed_out), (Lines{"Hide Kestro", "---", "About Kestro", "Quit"}));

  show->unobserve(token);
  // Had the observer stayed registered, this would raise heard to 2 and also fail the text check
  // inside it.
  show->set_text("Show Kestro");
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(signed_out->find("quit"), quit);
  EXPECT_EQ(signed_out->find("pin"), nullptr);
}

// The submenu is edited after root has taken it, so the final description also shows that root
// shares the menu instead of holding a snapshot.
TEST(TrayMenu, EntriesChangeByPosition) {
  auto app_menu =
      Menu::create({MenuItem::create("standard-about", "About"), nullptr, MenuItem::create("hide", "Hide")});
  auto root = Menu::create();
  root->append(MenuEntry::sub("Kestro", app_menu));
  root->append(MenuEntry::sub("Edit", Menu::create({MenuItem::create("copy", "Copy", true, "CmdOrCtrl+C")})));

  // Replace the standard first entry and put a second one after it.
  ASSERT_TRUE(app_menu->remove_at(0).ok());
  // The entries go from separator, Hide to About Kestro, separator, Hide; the insert at 1 then
  // puts Settings between About Kestro and the separator.
  ASSERT_TRUE(app_menu->insert(0, MenuEntry::of(MenuItem::create("kestro-about", "About Kestro"))).ok());
  auto settings = MenuItem::create("kestro-settings", "Settings\u2026", true, "CmdOrCtrl+,");
  ASSERT_TRUE(app_menu->insert(1, MenuEntry::of(settings)).ok());
  // The menu has four entries now, so positions 9 and 5 are both out of range. Each call must fail
  // and change nothing, as the description below confirms.
  EXPECT_FALSE(app_menu->insert(9, MenuEntry::separator()).ok());
  EXPECT_FALSE(app_menu->remove_at(5).ok());

  EXPECT_EQ(describe(*root),
            (Lines{"Kestro >", "  About Kestro", "  Settings\u2026", "  ---", "  Hide", "Edit >", "  Copy"}));
  // root itself holds only the two submenus, so this passes only if find descends into them.
  EXPECT_EQ(root->find("kestro-settings"), settings);
  EXPECT_EQ(root->find("kestro-settings")->accelerator(), "CmdOrCtrl+,");
}

TEST(TrayIconImage, OnlyPngImagesAreIcons) {
  // The sample is encoded by gdk-pixbuf at run time, which gives a real PNG without a file on
  // disk.
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 36, 36);
  gdk_pixbuf_fill(pixels, 0x000000ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixels, &buffer, &size, "png", nullptr, nullptr));
  // The explicit size matters because PNG data contains NUL bytes, and the copy must be made
  // before the buffer is freed.
  const std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixels);

  EXPECT_TRUE(is_png(png));
  EXPECT_FALSE(is_png(""));
  // The first half still starts with the PNG signature, so a check of the leading bytes alone
  // would wrongly accept it.
  EXPECT_FALSE(is_png(png.substr(0, png.size() / 2)));
  EXPECT_FALSE(is_png("GIF89a not a png"));
}

TEST(TrayEmbeddingNoise, OnlyTheToolkitsKnownAssertionIsDropped) {
  const std::string known =
      "gdk_window_thaw_toplevel_updates: assertion 'window->update_and_descendants_freeze_count > 0' failed";
  struct Case {
    const char* domain;
    std::string message;
    bool dropped;
  };
  // Only the exact pair of domain and message is dropped: another domain, one trailing space or a
  // different assertion in the same function keeps the message.
  const Case cases[] = {
      {"Gdk", known, true},
      {"Gtk", known, false},
      {"Gdk", known + " ", false},
      {"Gdk", "gdk_window_thaw_toplevel_updates: assertion 'other' failed", false},
      {"Gdk", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tray_embedding_noise(c.domain, c.message), c.dropped) << c.domain << " " << c.message;
}

}  // namespace
}  // namespace kestro::framework::tray
