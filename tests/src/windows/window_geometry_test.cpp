// The workspace's frame across launches on the fake desktop: a saved position is applied only
// while enough of the window stays on a monitor, and the frame saved when the application exits.
#include "src/windows/window_geometry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/settings/settings_document.h"
#include "tests/src/windows/windows_harness.h"

namespace kestro::windows::window_geometry {
namespace {

using testing::WindowsHarness;
using framework::fake::FakeWindow;
using framework::Monitor;
using framework::PhysicalPosition;
using framework::PhysicalSize;

// A position is accepted or refused as a whole: when one axis falls short, neither coordinate is
// applied. Refusal is a successful result holding false, not an error.
TEST(RestorePosition, NeedsSixtyFourPointsOnAMonitorOnBothAxes) {
  // An 800 x 600 point window; the screen is 1512 x 982 points, at scale 1 or 2.
  struct Case {
    const char* name;
    double scale;
    std::optional<double> x, y;
    bool moved;
  };
  // The edge rows sit on either side of the limit. At x 1448, 1512 - 1448 leaves 64 points on
  // screen; at y 918, 982 - 918 leaves 64; at x -736, the 800-point window ends at 64. One point
  // further gives 63 and is refused.
  const Case cases[] = {
      {"64 points on the right edge", 1, 1448, 100, true},
      {"63 points on the right edge", 1, 1449, 100, false},
      {"64 points on the bottom edge", 1, 100, 918, true},
      {"63 points on the bottom edge", 1, 100, 919, false},
      {"64 points on the left edge", 1, -736, 100, true},
      {"63 points on the left edge", 1, -737, 100, false},
      {"far off every screen", 1, 4000, 200, false},
      {"only x saved", 1, 40, std::nullopt, false},
      {"64 points at scale 2", 2, 1448, 100, true},
      {"63 points at scale 2", 2, 1449, 100, false},
  };
  for (const Case& c : cases) {
    WindowsHarness shell;
    FakeWindow& main = shell.window("main");
    // Sizes are whole physical pixels, so this cast suits only whole-number scales; a row at 1.5
    // would be built as if at 1.
    const auto s = static_cast<std::uint32_t>(c.scale);
    main.scale = c.scale;
    main.size = {800 * s, 600 * s};
    // A starting place that no row asks for, so a refused position shows as a window still at 10,
    // 20.
    main.position = {10, 20};
    main.screens = {Monitor{{0, 0}, {1512 * s, 982 * s}, {0, 0}, {1512 * s, 982 * s}, c.scale}};
    auto moved = restore_position(*shell.app().get_window("main"), c.x, c.y);
    ASSERT_TRUE(moved.ok()) << c.name;
    EXPECT_EQ(*moved, c.moved) << c.name;
    // Saved coordinates are points and the window's position is physical pixels: 1448 at scale 2
    // becomes 2896. Both optionals are dereferenced when moved is true, so a row with a missing
    // coordinate must expect false.
    const PhysicalPosition expected =
        c.moved ? PhysicalPosition{static_cast<int>(*c.x * c.scale), static_cast<int>(*c.y * c.scale)}
                : PhysicalPosition{10, 20};
    EXPECT_EQ(main.position, expected) << c.name;
  }
}

TEST(RestorePosition, EachMonitorIsTakenAtItsOwnScale) {
  WindowsHarness shell;
  FakeWindow& main = shell.window("main");
  main.size = {800, 600};
  // A second monitor right of the first, 2560 x 1440 physical pixels at scale 2: points 1512..2792.
  main.screens = {Monitor{{0, 0}, {1512, 982}, {0, 0}, {1512, 982}, 1},
                  Monitor{{3024, 0}, {2560, 1440}, {3024, 0}, {2560, 1440}, 2}};
  // In points the window spans 2000 to 2800 and overlaps the second monitor by 792. Were that
  // monitor's left edge taken as 3024 without dividing by its scale, the window would lie between
  // the two screens and be refused.
  auto moved = restore_position(*shell.app().get_window("main"), 2000, 100);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(main.position, (PhysicalPosition{2000, 100}));
}

// Reads the settings back through the store. ASSERT cannot be used in a function that returns a
// value, so a failed read is reported by EXPECT and a default state is returned instead of
// dereferencing nothing.
settings::SettingsState stored(WindowsHarness& shell) {
  auto read = shell.store().read();
  EXPECT_TRUE(read.ok() && read->has_value());
  return read.ok() && read->has_value() ? **read : settings::SettingsState{};
}

TEST(SaveBeforeExit, SavesTheFrameOfTheModeInForceOrOnlyThatTheWindowIsMaximized) {
  // The frame already on file differs from the live window's in every number, so a kept frame
  // cannot be mistaken for a newly saved one.
  settings::SettingsState before;
  before.workspace_layout.workspace_width = 1000;
  before.workspace_layout.workspace_height = 700;
  before.workspace_layout.workspace_position_x = 11;
  before.workspace_layout.workspace_position_y = 22;
  struct Case {
    const char* name;
    bool fullscreen, minimized, maximized, focus_mode;
    double scale;
    // nullopt: nothing written at all.
    std::optional<settings::WindowGeometry> workspace;
    // The three expectations go together: with workspace empty the loop skips the other two, and
    // with it set both are dereferenced, so a row must fill all or none.
    std::optional<bool> workspace_maximized;
    std::optional<settings::WindowGeometry> focus;
  };
  const settings::WindowGeometry kept{1000, 700, 11, 22};
  // The file written for each row leaves Focus Mode at its defaults, so this geometry is what must
  // remain when only the workspace is saved.
  const settings::FocusModeSettings focus_defaults;
  // Focus Mode sends the live frame to its own geometry and keeps the workspace's. Maximized
  // outside Focus Mode changes only the flag; maximized inside it, full screen and minimized write
  // nothing.
  const Case cases[] = {
      {"a plain window", false, false, false, false, 1, settings::WindowGeometry{900, 640, 400, 300}, false,
       focus_defaults.geometry()},
      {"at scale 2", false, false, false, false, 2, settings::WindowGeometry{900, 640, 200, 150}, false,
       focus_defaults.geometry()},
      {"maximized", false, false, true, false, 1, kept, true, focus_defaults.geometry()},
      {"in Focus Mode", false, false, false, true, 1, kept, false, settings::WindowGeometry{900, 640, 400, 300}},
      {"maximized in Focus Mode", false, false, true, true, 1, std::nullopt, std::nullopt, std::nullopt},
      {"full screen", true, false, false, false, 1, std::nullopt, std::nullopt, std::nullopt},
      {"minimized", false, true, false, false, 1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    WindowsHarness shell;
    const std::string text = json::write_pretty(json::to_value(before));
    shell.write_settings(text);
    FakeWindow& main = shell.window("main");
    main.fullscreen = c.fullscreen;
    main.minimized = c.minimized;
    main.maximized = c.maximized;
    main.scale = c.scale;
    // The position is the same physical pixels in every row while the size grows with the scale.
    // At scale 2 the window is 1800 x 1280 at 400, 300, which is saved as 900 x 640 points at 200,
    // 150.
    main.position = {400, 300};
    main.size = {static_cast<std::uint32_t>(900 * c.scale), static_cast<std::uint32_t>(640 * c.scale)};
    shell.focus_mode().set_active(c.focus_mode);
    // Taken after the file and Focus Mode are set up, so the comparisons below count only what
    // save_before_exit does.
    const std::uint64_t revision = shell.store().revision();

    ASSERT_TRUE(save_before_exit(shell.windows()).ok()) << c.name;
    // The text alone would not reveal a save that wrote identical content, so the revision is
    // compared as well.
    if (!c.workspace) {
      EXPECT_EQ(shell.settings_text(), text) << c.name;
      EXPECT_EQ(shell.store().revision(), revision) << c.name;
      continue;
    }
    // Exactly one revision: the frame and the maximized flag go out in a single save.
    EXPECT_EQ(shell.store().revision(), revision + 1) << c.name;
    const settings::SettingsState after = stored(shell);
    const auto& layout = after.workspace_layout;
    EXPECT_EQ((settings::WindowGeometry{layout.workspace_width, layout.workspace_height, layout.workspace_position_x,
                                        layout.workspace_position_y}),
              *c.workspace)
        << c.name;
    EXPECT_EQ(layout.workspace_maximized, *c.workspace_maximized) << c.name;
    EXPECT_EQ(after.focus_mode.geometry(), *c.focus) << c.name;
  }
}

// A missing main window counts as success, so it does not turn the exit into an error. No settings
// were written beforehand, so the absent file also shows that no defaults were saved.
TEST(SaveBeforeExit, NoMainWindowSavesNothing) {
  WindowsHarness shell;
  ASSERT_TRUE(shell.app().get_window("main")->destroy().ok());
  EXPECT_TRUE(save_before_exit(shell.windows()).ok());
  EXPECT_FALSE(std::filesystem::exists(shell.settings_file()));
}

}  // namespace
}  // namespace kestro::windows::window_geometry
