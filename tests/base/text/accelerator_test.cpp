// Reading accelerators: the modifier names of every platform, the key spellings and their
// canonical names, and the texts that are no accelerator.
#include "base/text/accelerator.h"

#include <gtest/gtest.h>

namespace kestro::text {
namespace {

// Short names for the modifier bits. The tables combine them with |, because a parsed accelerator
// holds its modifiers as one mask.
constexpr unsigned kShift = Accelerator::kShift;
constexpr unsigned kControl = Accelerator::kControl;
constexpr unsigned kAlt = Accelerator::kAlt;
constexpr unsigned kSuper = Accelerator::kSuper;

TEST(Accelerator, ReadsModifiersAndCanonicalKeys) {
  // Traced example: "option+cmdorctrl+f" sets kAlt and kControl and yields the upper-case key "F".
  // Naming one modifier twice sets the same bit again, so "Ctrl+Control+k" equals a single
  // Control. CommandOrControl counts as Control, whereas Command and Cmd alone count as Super.
  // Punctuation with a name gets that name ("=" becomes "Equal"), and "!" stays as it is.
  const struct {
    const char* text;
    unsigned modifiers;
    const char* key;
  } cases[] = {
      {"Alt+CommandOrControl+F", kAlt | kControl, "F"},
      {"option+cmdorctrl+f", kAlt | kControl, "F"},
      {"CmdOrControl+Shift+K", kControl | kShift, "K"},
      {"COMMANDORCTRL+k", kControl, "K"},
      {"Ctrl+Control+k", kControl, "K"},
      {"Super+Meta+Command+Cmd+A", kSuper, "A"},
      {" Alt + KeyZ ", kAlt, "Z"},
      {"Alt\t+\tkeyz", kAlt, "Z"},
      {"Control+Digit7", kControl, "7"},
      {"Control+7", kControl, "7"},
      {"Alt+space", kAlt, "Space"},
      {"Alt+Return", kAlt, "Enter"},
      {"Alt+Esc", kAlt, "Escape"},
      {"Alt+Up", kAlt, "ArrowUp"},
      {"Alt+ArrowUp", kAlt, "ArrowUp"},
      {"Alt+F12", kAlt, "F12"},
      {"Alt+f05", kAlt, "F5"},
      {"Alt+F24", kAlt, "F24"},
      {"Control+=", kControl, "Equal"},
      {"Control+equal", kControl, "Equal"},
      {"CommandOrControl+,", kControl, "Comma"},
      {"Alt+`", kAlt, "Backquote"},
      {"Control+Plus", kControl, "Plus"},
      {"Control+Numpad3", kControl, "Numpad3"},
      {"Alt+!", kAlt, "!"},
      // A key outside ASCII is kept as written.
      {"Alt+Ж", kAlt, "Ж"},
      {"Alt+ж", kAlt, "ж"},
      {"F5", 0, "F5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_accelerator(c.text);
    // Ends the test here on a failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << error_code(parsed.error());
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
  // Spellings of one combination are one accelerator.
  EXPECT_EQ(*parse_accelerator("Alt+CommandOrControl+F"), *parse_accelerator("Control+Alt+KeyF"));
}

// The last piece takes precedence: if it is missing or a modifier, the error is kAcceleratorNoKey,
// even in "W+Alt", where W is no modifier either. With a key in last place, an empty or unknown
// piece before it gives kAcceleratorUnknownToken, as in "Alt++W" and "A+B".
TEST(Accelerator, RefusesTextsThatAreNoAccelerator) {
  // The function key rows sit just outside the accepted range, F1 to F24. "ЖЖ" is refused although
  // a single "Ж" is a key above, since a key outside ASCII must be one character.
  const struct {
    const char* text;
    std::string_view error;
  } cases[] = {
      {"", kAcceleratorEmpty},
      {" \t ", kAcceleratorEmpty},
      {"Control+", kAcceleratorNoKey},
      {"Control+Alt", kAcceleratorNoKey},
      {"Alt+CommandOrControl", kAcceleratorNoKey},
      {"Control++", kAcceleratorNoKey},
      {"W+Alt", kAcceleratorNoKey},  // the key comes last
      {"Alt++W", kAcceleratorUnknownToken},
      {"Hyper+K", kAcceleratorUnknownToken},
      {"A+B", kAcceleratorUnknownToken},
      {"Alt+CommandOrControl+W+Q", kAcceleratorUnknownToken},
      {"Control+F0", kAcceleratorUnknownToken},
      {"Control+F25", kAcceleratorUnknownToken},
      {"Control+Foo", kAcceleratorUnknownToken},
      {"Control+Key7", kAcceleratorUnknownToken},
      {"Control+DigitA", kAcceleratorUnknownToken},
      {"Control+\x01", kAcceleratorUnknownToken},
      {"Control+\xff", kAcceleratorUnknownToken},
      {"Control+\xE0\x80\x80", kAcceleratorUnknownToken},  // overlong form
      {"Control+ЖЖ", kAcceleratorUnknownToken},
  };
  for (const auto& c : cases) {
    // Some rows hold control bytes or ill-formed UTF-8, so the text is escaped before it goes into
    // the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(error_code(parsed.error()), c.error);
  }
}

}  // namespace
}  // namespace kestro::text
