/*
 * Pins how FocusModeSettings validates its values and how the JSON reader fills it from missing,
 * null, unknown, repeated and wrongly typed keys. The validation rows change two fields of a
 * default object and name the expected error. The reading rows compare the compact text of what
 * was read with that of a default object, so a changed default shows up in a single literal.
 */
#include "src/settings/focus_mode_settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestro::settings {
namespace {

TEST(FocusModeSettings, ValidatesTransparencyBeforeTheFrame) {
  struct Case {
    const char* name;
    double transparency;
    double width;
    std::string_view error;  // empty: valid
  };
  // Both limits are inclusive: 0 and 90 pass, -1 and 90.5 fail. The last row breaks both fields,
  // 95 and 300, so it passes only if transparency is checked before the frame.
  const Case cases[] = {
      {"defaults", 30, 560, ""},
      {"opaque", 0, 560, ""},
      {"most transparent", 90, 560, ""},
      {"beyond 90", 90.5, 560, kInvalidFocusModeTransparency},
      {"negative", -1, 560, kInvalidFocusModeTransparency},
      {"infinite", std::numeric_limits<double>::infinity(), 560, kInvalidFocusModeTransparency},
      {"bad frame", 30, 300, kInvalidFocusModeWindowGeometry},
      {"transparency named first", 95, 300, kInvalidFocusModeTransparency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusModeSettings settings;
    settings.transparency = c.transparency;
    settings.width = c.width;
    const Status valid = settings.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(valid.ok()) << valid.error();
    } else {
      ASSERT_FALSE(valid.ok());
      EXPECT_EQ(valid.error(), c.error);
    }
  }
}

TEST(FocusModeSettings, ReadsEveryKeyAsOptional) {
  const std::string defaults = json::to_compact(FocusModeSettings{});
  EXPECT_EQ(defaults,
            R"({"transparency":30.0,"darkMode":true,"blur":false,"width":560.0,"height":440.0,)"
            R"("positionX":null,"positionY":null})");

  // An array fills the fields in key order and may stop early: [30, true] sets transparency and
  // darkMode and leaves the rest at their defaults.
  const std::pair<const char*, const char*> same_as_defaults[] = {
      {"empty object", "{}"},
      {"null positions", R"({"positionX":null,"positionY":null})"},
      {"unknown key", R"({"opacity":1})"},
      {"integers", R"({"transparency":30,"width":560})"},
      {"array prefix", "[30, true]"},
  };
  for (const auto& [name, text] : same_as_defaults) {
    auto read = json::from_text<FocusModeSettings>(text);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error();
    EXPECT_EQ(json::to_compact(*read), defaults) << name;
  }

  auto array = json::from_text<FocusModeSettings>("[50, false, true, 600, 500, 1, 2]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->transparency, 50);
  EXPECT_FALSE(array->dark_mode);
  EXPECT_EQ(array->position_y, 2);

  // Null is accepted for the positions above but refused for darkMode, which has no empty state.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"blur":"yes"})", "blur: invalid type"},
      {R"({"width":1,"width":2})", "duplicate field `width`"},
      {R"({"darkMode":null})", "darkMode: invalid type: null"},
  };
  for (const auto& [text, error] : refused) {
    auto read = json::from_text<FocusModeSettings>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.error().find(error), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace kestro::settings
