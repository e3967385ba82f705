// Accelerators as the add-on reads them: the modifier names of every platform, the keysyms of
// the key tokens the settings recorder writes, and the add-on's texts for what is no accelerator.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "framework/addons/errors.h"
#include "framework/addons/global_shortcut.h"

namespace kestro::framework::global_shortcut {
namespace {

struct Case {
  const char* text;
  unsigned modifiers;
  unsigned keysym;
};

TEST(Accelerator, ReadsModifiersAndKeys) {
  const Case cases[] = {
      {"Alt+CommandOrControl+F", kAlt | kControl, XK_f},
      {"option+cmdorctrl+f", kAlt | kControl, XK_f},
      {"CmdOrControl+Shift+K", kControl | kShift, XK_k},
      {"Ctrl+Control+k", kControl, XK_k},
      {"Super+Meta+Command+Cmd+A", kSuper, XK_a},
      {" Alt + KeyZ ", kAlt, XK_z},
      {"Control+Digit7", kControl, XK_7},
      {"Control+7", kControl, XK_7},
      {"Alt+Space", kAlt, XK_space},
      {"Alt+ArrowUp", kAlt, XK_Up},
      {"Alt+F12", kAlt, XK_F12},
      {"Alt+F24", kAlt, XK_F24},
      {"Control+Equal", kControl, XK_equal},
      {"Control+=", kControl, XK_equal},
      {"Control+Minus", kControl, XK_minus},
      {"CommandOrControl+,", kControl, XK_comma},
      {"Control+/", kControl, XK_slash},
      {"Control+Escape", kControl, XK_Escape},
      {"Control+Numpad3", kControl, XK_KP_3},
      {"Alt+Ж", kAlt, XK_Cyrillic_zhe},
      {"F5", 0, XK_F5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->keysym, c.keysym);
  }
  // Spellings of one combination are one accelerator.
  EXPECT_EQ(*parse_accelerator("Alt+CommandOrControl+F"), *parse_accelerator("Control+Alt+f"));
}

TEST(Accelerator, RefusesTextsThatAreNoAccelerator) {
  const struct {
    const char* text;
    std::string_view error;
  } cases[] = {
      {"", addons::kAcceleratorEmpty},
      {"  ", addons::kAcceleratorEmpty},
      {"Control+", addons::kAcceleratorNoKey},
      {"Control+Alt", addons::kAcceleratorNoKey},
      {"Control++", addons::kAcceleratorNoKey},
      {"Hyper+K", addons::kAcceleratorUnknownToken},
      {"A+B", addons::kAcceleratorUnknownToken},
      {"Control+F25", addons::kAcceleratorUnknownToken},
      {"Control+Foo", addons::kAcceleratorUnknownToken},
      {"Control+\xff", addons::kAcceleratorUnknownToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
  }
}

}  // namespace
}  // namespace kestro::framework::global_shortcut
