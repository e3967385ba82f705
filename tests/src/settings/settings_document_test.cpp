/*
 * Exercises the settings document from stored text to file on disk, mostly through tables whose
 * rows are run one after another in a loop. Text goes through json::from_text, then
 * normalize_settings, and what comes out is compared as written text with a fresh SettingsState
 * that the row has changed. Validation and the layout rule at launch start from a fresh document
 * and are tested apart from reading, so a value may pass one stage and be refused by another. The
 * file tests add the disk: a missing file is a successful empty result, while other read failures
 * and broken JSON are errors. Rows get their own settings objects, but the rows of the file table
 * share one temporary directory, so their order matters.
 */
#include "src/settings/settings_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "src/settings/errors.h"
#include "tests/src/settings/temp_directory.h"
#include "tests/support/build_paths.h"

namespace kestro::settings {
namespace {

using testing::read_text;
using testing::TempDirectory;
using testing::write_text;

// Comparing whole documents as text covers every written key at once, and a mismatch prints both
// documents. A field that is not written to the file would not be noticed this way.
std::string pretty(const SettingsState& settings) { return settings_file_text(settings); }

// ---- Reading

struct ReadCase {
  // A row with an empty error must set expected, because the loop calls it without a check and
  // calling an empty std::function throws. Rows that expect an error can leave it out.
  const char* name;
  std::string text;
  // Empty: the document reads; otherwise a fragment of the reader's error.
  std::string error;
  // For readable documents: the expected normalised document, changed from the fresh one.
  std::function<void(SettingsState&)> expected = nullptr;
};

// What a stored document without any optional key reads as.
void stored_minimal(SettingsState& s) {
  // Both values are what reading gives for absent keys, not what a fresh document holds. A missing
  // layout version reads as 1, while a fresh document is at 3, so such a document still goes
  // through the layout migration at launch.
  s.application.stealth_introduction_seen = true;
  s.workspace_layout.workspace_layout_version = 1;
}

// These three sections are required even when empty. focusMode is not among them, so its absence
// has to be accepted.
const std::string kMinimal = R"({"application":{},"rezadovi":{},"shortcuts":{}})";

// The argument is pasted in unchecked and must be a complete JSON value, braces included. With
// {"theme":"dark"} the result is {"application":{"theme":"dark"},"rezadovi":{},"shortcuts":{}}.
std::string with_application(std::string_view application) {
  return R"({"application":)" + std::string(application) + R"(,"rezadovi":{},"shortcuts":{}})";
}

TEST(SettingsReading, ReadsStoredDocumentsStrictly) {
  // The rows fix where reading is strict and where it is lenient. Unknown keys are skipped at the
  // top level and inside a section, but duplicate keys, wrong types and null sections are errors.
  // An integer is accepted for a float, yet 3.0 is refused for the integer layout version, and 256
  // is one more than 8 bits can hold. The old key hideDuringScreenSharing has no effect on the
  // result, but its type is still checked.
  const ReadCase cases[] = {
      {"empty object lacks application", "{}", "missing field `application` at line 1"},
      {"missing shortcuts", R"({"application":{},"rezadovi":{}})", "missing field `shortcuts`"},
      {"minimal document", kMinimal, "", stored_minimal},
      {"white space after the document", kMinimal + " \n\t", "", stored_minimal},
      {"showInDock false turns stealth on", with_application(R"({"showInDock":false})"), "",
       [](SettingsState& s) {
         // showInDock has the opposite sense of stealth mode, so false becomes true. It counts
         // only when stealthMode is not stored: the next row stores both as false and stealth
         // stays off.
         stored_minimal(s);
         s.application.stealth_mode = true;
       }},
      {"stored stealthMode wins over showInDock",
       with_application(R"({"showInDock":false,"stealthMode":false})"), "", stored_minimal},
      {"null stealthMode is migrated", with_application(R"({"stealthMode":null})"), "",
       stored_minimal},
      {"hideDuringScreenSharing is read and dropped",
       with_application(R"({"hideDuringScreenSharing":true})"), "", stored_minimal},
      {"wrongly typed legacy key", with_application(R"({"hideDuringScreenSharing":"yes"})"),
       "application.hideDuringScreenSharing: invalid type"},
      {"string for a boolean", with_application(R"({"automaticallyDownloadUpdates":"true"})"),
       "application.automaticallyDownloadUpdates: invalid type"},
      {"layout version 3.0",
       R"({"application":{},"rezadovi":{"workspaceLayoutVersion":3.0},"shortcuts":{}})",
       "rezadovi.workspaceLayoutVersion"},
      {"layout version beyond 8 bits",
       R"({"application":{},"rezadovi":{"workspaceLayoutVersion":256},"shortcuts":{}})",
       "rezadovi.workspaceLayoutVersion"},
      {"integer for a float",
       R"({"application":{},"rezadovi":{"workspaceWidth":1200},"shortcuts":{}})", "",
       [](SettingsState& s) {
         stored_minimal(s);
         s.workspace_layout.workspace_width = 1200;
       }},
      {"number for an accelerator",
       R"({"application":{},"rezadovi":{},"shortcuts":{"toggleWindow":5}})",
       "shortcuts.toggleWindow: invalid type"},
      {"duplicate key in a section", with_application(R"({"theme":"dark","theme":"light"})"),
       "application: duplicate field `theme`"},
      {"duplicate key among shortcuts",
       R"({"application":{},"rezadovi":{},"shortcuts":{"pinKestro":null,"pinKestro":null}})",
       "duplicate key"},
      {"duplicate section", R"({"application":{},"application":{},"rezadovi":{},"shortcuts":{}})",
       "duplicate field `application`"},
      {"trailing text", kMinimal + " {}", "at line 1"},
      {"null section", R"({"application":null,"rezadovi":{},"shortcuts":{}})",
       "application: invalid type: null"},
      {"unknown keys are ignored",
       R"({"extra":1,"application":{"extra":[]},"rezadovi":{},"shortcuts":{},"focusMode":{"x":1}})",
       "", stored_minimal},
  };
  // A failed ASSERT returns from the whole test, so the rows after it do not run. SCOPED_TRACE
  // adds the row's name to each failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::from_text<SettingsState>(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      // Only a fragment is compared, so the exact column is left open. The check after it demands
      // a position in every error, including type errors found after the syntax was accepted.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    // Starts from a fresh document for each row, so a row states only its differences from the
    // defaults.
    SettingsState expected;
    c.expected(expected);
    // Normalising comes before the comparison because an empty shortcuts object gets its defaults
    // only there. Compared directly, even the minimal document would differ from the fresh one.
    EXPECT_EQ(pretty(normalize_settings(*read)), pretty(expected));
  }
}

// ---- Normalising

struct ShortcutCase {
  const char* name;
  std::string stored;  // the `shortcuts` object
  Shortcuts expected;
};

// Has no braces, so that a row can add one more action before closing the object. toggleWindow is
// left out on purpose: its default is Alt+CommandOrControl+W, and the rows give that combination
// to voiceAssistant to see what happens to the missing action.
const std::string kAllButToggleWindow =
    R"("toggleFocusMode":"Alt+CommandOrControl+F","pinKestro":"Alt+CommandOrControl+P",)"
    R"("autopilotCapture":"Alt+CommandOrControl+S","autopilotScreenCapture":"Alt+CommandOrControl+C")";

// Starts from the full default map and overrides single actions. std::nullopt keeps the action in
// the map as turned off, which differs from a missing action: normalising fills in a missing one
// but leaves a turned-off one alone.
Shortcuts defaults_with(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> changes) {
  Shortcuts shortcuts = default_shortcuts();
  for (const auto& [action, accelerator] : changes) shortcuts[action] = accelerator;
  return shortcuts;
}

TEST(SettingsNormalising, NormalisesShortcuts) {
  // One byte more than validate_settings accepts. Normalising keeps it unchanged, so refusing it
  // is left to validation.
  const std::string long_accelerator = "Alt+" + std::string(93, 'K');  // 97 bytes
  // Three old autopilotCapture texts are replaced by the current default, but only on an exact
  // match, so the lower-case spelling stays. An accelerator without a system modifier is turned
  // off, not reset to its default. A missing action gets its default unless another action already
  // holds the same combination in any spelling; then it is turned off and the stored choice wins.
  const ShortcutCase cases[] = {
      {"empty map gets every default", "{}", default_shortcuts()},
      {"old capture text 1", R"({"autopilotCapture":"CommandOrControl+Shift+Space"})",
       default_shortcuts()},
      {"old capture text 2", R"({"autopilotCapture":"Alt+CommandOrControl+I"})",
       default_shortcuts()},
      {"old capture text 3", R"({"autopilotCapture":"Alt+CommandOrControl+A"})",
       default_shortcuts()},
      {"lower-case old text stays", R"({"autopilotCapture":"alt+commandorcontrol+a"})",
       defaults_with({{"autopilotCapture", "alt+commandorcontrol+a"}})},
      {"Shift alone is no system modifier", R"({"pinKestro":"Shift+F9"})",
       defaults_with({{"pinKestro", std::nullopt}})},
      {"no modifier at all", R"({"pinKestro":"F9"})", defaults_with({{"pinKestro", std::nullopt}})},
      {"turned-off shortcut stays off", R"({"pinKestro":null})",
       defaults_with({{"pinKestro", std::nullopt}})},
      {"unknown action is dropped", R"({"openEverything":"Alt+CommandOrControl+E"})",
       default_shortcuts()},
      {"missing default taken by another action",
       R"({)" + kAllButToggleWindow + R"(,"voiceAssistant":"Alt+CommandOrControl+W"})",
       defaults_with({{"toggleWindow", std::nullopt}, {"voiceAssistant", "Alt+CommandOrControl+W"}})},
      {"same key and modifiers spelled otherwise",
       R"({)" + kAllButToggleWindow + R"(,"voiceAssistant":"Option+CmdOrCtrl+W"})",
       defaults_with({{"toggleWindow", std::nullopt}, {"voiceAssistant", "Option+CmdOrCtrl+W"}})},
      {"modifiers in another order, key in lower case",
       R"({)" + kAllButToggleWindow + R"(,"voiceAssistant":"CommandOrControl+Alt+w"})",
       defaults_with({{"toggleWindow", std::nullopt}, {"voiceAssistant", "CommandOrControl+Alt+w"}})},
      {"a turned-off action blocks nothing",
       R"({"toggleFocusMode":null,"toggleWindow":"Alt+CommandOrControl+W",)"
       R"("autopilotScreenCapture":"Alt+CommandOrControl+C","voiceAssistant":"Alt+CommandOrControl+L"})",
       defaults_with({{"toggleFocusMode", std::nullopt}})},
      {"length plays no part",
       R"({"pinKestro":")" + long_accelerator + R"("})",
       defaults_with({{"pinKestro", long_accelerator}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shortcuts = json::from_text<Shortcuts>(c.stored);
    ASSERT_TRUE(shortcuts.ok()) << shortcuts.error();
    // Works on the map in place, so the parsed value itself is what gets compared below.
    normalize_shortcuts(*shortcuts);
    EXPECT_EQ(json::to_compact(*shortcuts), json::to_compact(c.expected));
    // A normalised map stays as it is.
    Shortcuts again = *shortcuts;
    // The second pass must find nothing to do. For example, toggleWindow turned off because W was
    // taken is now a stored null, and has to be kept as the user's own null would be.
    normalize_shortcuts(again);
    EXPECT_EQ(json::to_compact(again), json::to_compact(*shortcuts));
  }
}

// Normalising neither clamps nor resets. A theme of "auto", a language of "EN" and a lone position
// all come through here, although validate_settings refuses each of them.
TEST(SettingsNormalising, LeavesOutOfRangeValuesAlone) {
  auto read = json::from_text<SettingsState>(
      R"({"focusMode":{"transparency":500},"application":{"language":"EN","theme":"auto"},)"
      R"("rezadovi":{"workspaceWidth":1,"workspacePositionX":5},"shortcuts":{}})");
  ASSERT_TRUE(read.ok()) << read.error();
  const SettingsState normalised = normalize_settings(*read);
  EXPECT_EQ(normalised.focus_mode.transparency, 500);
  EXPECT_EQ(normalised.application.language, "EN");
  EXPECT_EQ(normalised.application.theme, "auto");
  EXPECT_EQ(normalised.workspace_layout.workspace_width, 1);
  EXPECT_EQ(normalised.workspace_layout.workspace_position_x, 5);
  // The missing Y is not made up from the stored X, so the half-set pair remains visible to
  // validation.
  EXPECT_FALSE(normalised.workspace_layout.workspace_position_y.has_value());
}

// Only names in front of the last part count as modifiers, in any letter case. In "K+Alt" and
// "+Alt" the Alt stands where the key belongs, so the answer is false. "Ctrl++" is true even
// though the parts after Ctrl are empty, and Shift or Hyper alone is not enough.
TEST(SettingsNormalising, TellsSystemModifiers) {
  const std::pair<const char*, bool> cases[] = {
      {"Shift+F5", false},          {"Alt+Shift+F5", true},  {"commandorcontrol+k", true},
      {"F5", false},                {"ALT+K", true},         {"Option+1", true},
      {"Super+X", true},            {"cmdorcontrol+k", true}, {"Hyper+K", false},
      {"Shift++K", false},          {"Ctrl++", true},        {"+Alt", false},
      {"K+Alt", false},             {"", false},
  };
  for (const auto& [accelerator, expected] : cases) {
    // EXPECT lets the loop go on, so one run reports every wrong pair. The accelerator is printed
    // because these rows have no names.
    EXPECT_EQ(shortcut_has_system_modifier(accelerator), expected) << accelerator;
  }
}

TEST(SettingsNormalising, ComparesAcceleratorsByKeyAndModifiers) {
  struct Case {
    const char* a;
    const char* b;
    bool conflict;
  };
  // Two accelerators conflict when they mean the same key with exactly the same set of modifiers.
  // Order, letter case and aliases such as Option for Alt do not matter, and W equals KeyW. An
  // extra Shift makes them different. "W+Q" has two keys and cannot be parsed, so that pair is
  // compared as text and differs.
  const Case cases[] = {
      {"Alt+CommandOrControl+W", "Option+CmdOrCtrl+W", true},
      {"Alt+CommandOrControl+W", "commandorctrl+ALT+w", true},
      {"Alt+CommandOrControl+W", "Alt+CommandOrControl+KeyW", true},
      {"Alt+CommandOrControl+Space", "alt+cmdorcontrol+space", true},
      {"Alt+CommandOrControl+W", "Alt+CommandOrControl+Shift+W", false},
      {"Alt+CommandOrControl+W", "Alt+CommandOrControl+Q", false},
      // CommandOrControl is the Control key here; Command is Super.
      {"Alt+CommandOrControl+W", "Ctrl+Alt+W", true},
      {"Alt+CommandOrControl+W", "Alt+Command+W", false},
      {"Alt+Meta+W", "Super+Option+w", true},
      {"Alt+CommandOrControl+`", "Alt+CommandOrControl+Backquote", true},
      {"Alt+CommandOrControl+F5", "Alt+CommandOrControl+F05", true},
      // Texts the parser refuses are compared byte for byte.
      {"Alt+CommandOrControl+Foo", "Alt+CommandOrControl+Foo", true},
      {"Alt+CommandOrControl+Foo", "alt+commandorcontrol+foo", false},
      {"Alt+CommandOrControl+W+Q", "Alt+CommandOrControl+W", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accelerators_conflict(c.a, c.b), c.conflict) << c.a << " / " << c.b;
  }
}

// ---- Validating

struct ValidationCase {
  // The error is compared in full here, unlike the fragments used for reading. It is a view, so it
  // has to refer to text that outlives the table, such as the constants.
  const char* name;
  std::function<void(SettingsState&)> change;
  // Empty: valid.
  std::string_view error;
};

TEST(SettingsValidation, RefusesValuesOutOfRange) {
  // Being constexpr, the two numbers below can be read by the lambdas in the table without being
  // captured.
  constexpr std::string_view kTransparency = settings::kInvalidFocusModeTransparency;
  constexpr std::string_view kGeometry = settings::kInvalidFocusModeWindowGeometry;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The first row shows that a fresh document is valid, so a refusal in another row comes from
  // that row's change. NaN has rows of its own because every ordered comparison with it is false,
  // and a check that only looks for values too small or too large would let it pass. Giving
  // toggleWindow the default of voiceAssistant is valid: conflicts matter when normalising, not
  // here.
  const ValidationCase cases[] = {
      {"fresh document", [](SettingsState&) {}, ""},
      {"transparency 90", [](SettingsState& s) { s.focus_mode.transparency = 90; }, ""},
      {"transparency 90.5", [](SettingsState& s) { s.focus_mode.transparency = 90.5; },
       kTransparency},
      {"transparency NaN", [](SettingsState& s) { s.focus_mode.transparency = kNaN; },
       kTransparency},
      {"Focus Mode transparency wins over everything",
       [](SettingsState& s) {
         // Several values are wrong at once, and only the first failure is reported. The order is
         // Focus Mode transparency, then its window frame, then everything else.
         s.focus_mode.transparency = 90.5;
         s.focus_mode.width = 1;
         s.workspace_layout.workspace_width = 1;
         s.application.language = "EN";
       },
       kTransparency},
      {"Focus Mode frame before the rest",
       [](SettingsState& s) {
         // A position with only X set is refused for Focus Mode too, with the geometry error. The
         // bad theme alone would have given kInvalidSettings.
         s.focus_mode.position_x = 10;
         s.application.theme = "auto";
       },
       kGeometry},
      {"workspace width 599.5", [](SettingsState& s) { s.workspace_layout.workspace_width = 599.5; },
       kInvalidSettings},
      {"workspace width 5740", [](SettingsState& s) { s.workspace_layout.workspace_width = 5740; }, ""},
      {"workspace height infinite", [](SettingsState& s) { s.workspace_layout.workspace_height = kInf; },
       kInvalidSettings},
      {"context width 263", [](SettingsState& s) { s.workspace_layout.workspace_context_width = 263; },
       kInvalidSettings},
      {"sidebar width 320", [](SettingsState& s) { s.workspace_layout.workspace_sidebar_width = 320; }, ""},
      {"sidebar width NaN", [](SettingsState& s) { s.workspace_layout.workspace_sidebar_width = kNaN; },
       kInvalidSettings},
      {"one workspace position",
       [](SettingsState& s) { s.workspace_layout.workspace_position_x = 10; }, kInvalidSettings},
      {"both positions at the limit",
       [](SettingsState& s) {
         // The limits belong to the valid range: -100000 and 100000 pass, while 100000.5 in the
         // next row fails.
         s.workspace_layout.workspace_position_x = -100000;
         s.workspace_layout.workspace_position_y = 100000;
       },
       ""},
      {"position beyond the limit",
       [](SettingsState& s) {
         // X is set as well so that the pair is complete. Without it the row would fail for the
         // lone position and say nothing about the limit.
         s.workspace_layout.workspace_position_x = 0;
         s.workspace_layout.workspace_position_y = 100000.5;
       },
       kInvalidSettings},
      {"layout version 0", [](SettingsState& s) { s.workspace_layout.workspace_layout_version = 0; },
       kInvalidSettings},
      {"layout version 4", [](SettingsState& s) { s.workspace_layout.workspace_layout_version = 4; },
       kInvalidSettings},
      {"layout version 1", [](SettingsState& s) { s.workspace_layout.workspace_layout_version = 1; }, ""},
      {"language zh", [](SettingsState& s) { s.application.language = "zh"; }, ""},
      {"language in upper case", [](SettingsState& s) { s.application.language = "EN"; },
       kInvalidSettings},
      {"regional language", [](SettingsState& s) { s.application.language = "pt-BR"; },
       kInvalidSettings},
      {"theme auto", [](SettingsState& s) { s.application.theme = "auto"; }, kInvalidSettings},
      {"stealth mode absent", [](SettingsState& s) { s.application.stealth_mode.reset(); },
       kInvalidSettings},
      {"accelerator of 96 bytes",
       [](SettingsState& s) { s.shortcuts["pinKestro"] = "Alt+" + std::string(92, 'K'); }, ""},
      {"accelerator of 97 bytes",
       [](SettingsState& s) { s.shortcuts["pinKestro"] = "Alt+" + std::string(93, 'K'); },
       kInvalidSettings},
      {"accelerator without system modifier",
       [](SettingsState& s) { s.shortcuts["toggleWindow"] = "F5"; }, kInvalidSettings},
      {"two actions on one accelerator",
       [](SettingsState& s) { s.shortcuts["toggleWindow"] = "Alt+CommandOrControl+L"; }, ""},
      {"turned-off shortcut", [](SettingsState& s) { s.shortcuts["toggleWindow"].reset(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each row keeps one row's bad value from reaching the next.
    SettingsState settings;
    c.change(settings);
    const Status valid = validate_settings(settings);
    if (c.error.empty()) {
      EXPECT_TRUE(valid.ok()) << valid.error();
    } else {
      ASSERT_FALSE(valid.ok());
      EXPECT_EQ(valid.error(), c.error);
    }
  }
}

// ---- Layout versions at launch

TEST(SettingsLayout, LaunchRuleBringsOldLayoutsToVersionThree) {
  // The expected change is applied to a copy of the stored document, not to a fresh one, so any
  // field a row does not mention must survive the migration.
  struct Case {
    const char* name;
    std::function<void(SettingsState&)> stored;
    std::function<void(SettingsState&)> expected;  // applied to the stored document
    bool migrated;
  };
  // Sets both pairs, so that a row using it shows whether the migration drops the positions or
  // leaves them.
  auto with_positions = [](SettingsState& s) {
    s.workspace_layout.workspace_position_x = 10;
    s.workspace_layout.workspace_position_y = 20;
    s.focus_mode.position_x = 30;
    s.focus_mode.position_y = 40;
  };
  // What all migrated rows have in common: both window positions are forgotten and the version
  // becomes 3. Rows that begin without positions are unaffected by the resets.
  auto without_positions = [](SettingsState& s) {
    s.workspace_layout.workspace_position_x.reset();
    s.workspace_layout.workspace_position_y.reset();
    s.focus_mode.position_x.reset();
    s.focus_mode.position_y.reset();
    s.workspace_layout.workspace_layout_version = 3;
  };
  const Case cases[] = {
      {"old default size and sidebar widths",
       [&](SettingsState& s) {
         // 780 by 520 counts as an old default size, so it is replaced instead of widened. Old
         // sidebar widths of 240 and 288 become 256 and 304, and with both sidebars open the new
         // width is 608 + 256 + 304 = 1168.
         with_positions(s);
         s.workspace_layout.workspace_layout_version = 1;
         s.workspace_layout.workspace_width = 780;
         s.workspace_layout.workspace_height = 520;
         s.workspace_layout.workspace_sidebar_width = 240;
         s.workspace_layout.workspace_context_width = 288;
       },
       [&](SettingsState& s) {
         without_positions(s);
         s.workspace_layout.workspace_width = 608 + 256 + 304;
         s.workspace_layout.workspace_height = 660;
         s.workspace_layout.workspace_sidebar_width = 256;
         s.workspace_layout.workspace_context_width = 304;
       },
       true},
      {"version 0, own size, one sidebar open",
       [&](SettingsState& s) {
         // 900 by 700 is not an old default, so it is kept as the width without sidebars and the
         // open ones are added. Only the context sidebar is open, which gives 900 + 304 = 1204;
         // the height stays 700.
         s.workspace_layout.workspace_layout_version = 0;
         s.workspace_layout.workspace_width = 900;
         s.workspace_layout.workspace_height = 700;
         s.workspace_layout.workspace_sidebar_open = false;
       },
       [&](SettingsState& s) {
         without_positions(s);
         s.workspace_layout.workspace_width = 900 + 304;
       },
       true},
      {"old default size with closed sidebars",
       [&](SettingsState& s) {
         // 1440 by 810 is also treated as an old default. With both sidebars closed nothing is
         // added to the base width of 608.
         s.workspace_layout.workspace_layout_version = 1;
         s.workspace_layout.workspace_width = 1440;
         s.workspace_layout.workspace_height = 810;
         s.workspace_layout.workspace_sidebar_open = false;
         s.workspace_layout.workspace_context_sidebar_open = false;
       },
       [&](SettingsState& s) {
         without_positions(s);
         s.workspace_layout.workspace_width = 608;
         s.workspace_layout.workspace_height = 660;
       },
       true},
      {"version 2 keeps its sizes",
       [&](SettingsState& s) {
         // The same 780 by 520 as in the first row, but from version 2 the size is kept. Replacing
         // sizes applies only to versions 0 and 1.
         with_positions(s);
         s.workspace_layout.workspace_layout_version = 2;
         s.workspace_layout.workspace_width = 780;
         s.workspace_layout.workspace_height = 520;
       },
       without_positions, true},
      {"version 3 is left alone", with_positions, [](SettingsState&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsState settings;
    c.stored(settings);
    // The copy must be taken after the stored changes and before the migration, which alters
    // settings in place.
    SettingsState expected = settings;
    c.expected(expected);
    // The return value tells whether anything was migrated. It must be false at version 3, where
    // positions have to survive later launches.
    EXPECT_EQ(migrate_layout_at_launch(settings), c.migrated);
    EXPECT_EQ(pretty(settings), pretty(expected));
  }
}

// ---- Written forms

TEST(SettingsForms, DefaultFileMatchesGolden) {
  // The comparison is byte for byte, so a new key, a changed default or different white space in
  // the output needs the same change in the golden file.
  const std::string golden =
      read_text(std::filesystem::path(test_support::source_dir()) / "tests/src/settings/testdata/default_settings.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(settings_file_text(SettingsState{}), golden);
}

TEST(SettingsForms, SnapshotIsCompactWithRevisionLast) {
  SettingsState settings;
  settings.application.theme = "dark";
  const std::string document = json::to_compact(settings);
  // Cuts the closing brace off the compact document and appends the revision and a new brace:
  // {...} becomes {...,"revision":7}. The snapshot must therefore hold the same keys in the same
  // order as the document.
  EXPECT_EQ(json::to_compact(SettingsSnapshot::of(settings, 7)),
            document.substr(0, document.size() - 1) + R"(,"revision":7})");
}

TEST(SettingsForms, WrittenFileReadsBackUnchanged) {
  // The values are a negative fraction, a very small number, a fraction with two decimals and a
  // turned-off shortcut. The result is compared without normalising, so filling in defaults cannot
  // hide a difference.
  SettingsState settings;
  settings.focus_mode.position_x = -0.5;
  settings.focus_mode.position_y = 1e-7;
  settings.workspace_layout.workspace_width = 1234.25;
  settings.shortcuts["pinKestro"].reset();
  auto read = json::from_text<SettingsState>(settings_file_text(settings));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(pretty(*read), pretty(settings));
}

// ---- The file

TEST(SettingsFile, AbsentOnlyWhenTheFileIsMissing) {
  // Has to be declared before the table, because the lambdas in it refer to the directory and to
  // file by reference.
  TempDirectory dir;
  const Path file = settings_file_path(dir.path());
  // The faults hold errno values for the lookup and for the read separately, so a failure can be
  // placed at either step. The expected texts use Linux error numbers; the one for too many
  // symbolic links, 40, differs on some other systems.
  struct Case {
    const char* name;
    std::function<Path()> prepare;  // returns the path to read
    testing::ReadFaults faults;
    // Empty: absent; otherwise the error text.
    std::string error;
  };
  // The order of rows matters. The missing-file row has to run before a later row writes file, and
  // the input/output row prepares nothing and finds the file which the row before it wrote. A
  // failed lookup is an error even when no file is there: only a path known not to exist counts as
  // absent.
  const Case cases[] = {
      {"missing file", [&] { return file; }, {}, ""},
      {"missing folder", [&] { return dir.path() / "nowhere" / "settings.json"; }, {}, ""},
      {"a file where a folder should be",
       [&] {
         // The path runs through a plain file, so nothing can exist below it. This counts as
         // absent, like a missing folder.
         write_text(dir.path() / "plain", "x");
         return dir.path() / "plain" / "settings.json";
       },
       {}, ""},
      {"no permission to look it up", [&] { return file; }, {.metadata = EACCES},
       "Permission denied (os error 13)"},
      {"no permission to read it",
       [&] {
         write_text(file, kMinimal);
         return file;
       },
       {.read = EACCES}, "Permission denied (os error 13)"},
      {"input/output error", [&] { return file; }, {.read = EIO},
       "Input/output error (os error 5)"},
      {"a folder named settings.json",
       [&] {
         std::filesystem::create_directories(dir.path() / "sub" / "settings.json");
         return dir.path() / "sub" / "settings.json";
       },
       {}, "Is a directory (os error 21)"},
      {"a link to itself",
       [&] {
         std::filesystem::create_directories(dir.path() / "loop");
         // The relative target is resolved in the link's own folder, so the link leads back to
         // itself.
         std::filesystem::create_symlink("settings.json", dir.path() / "loop" / "settings.json");
         return dir.path() / "loop" / "settings.json";
       },
       {}, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the fault scope is opened, so that creating files and folders is not done
    // under the faults.
    const Path path = c.prepare();
    testing::ReadFaultScope faults(c.faults);
    auto read = read_settings_at(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      // An absent file is a success holding an empty optional, which lets a caller tell a first
      // start from a file it could not read.
      EXPECT_FALSE(read->has_value());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(SettingsFile, ReadsAndNormalisesTheStoredDocument) {
  TempDirectory dir;
  // read_settings_state takes the folder, so the file must be written at the path
  // settings_file_path gives for it.
  write_text(settings_file_path(dir.path()),
             with_application(R"({"showInDock":false,"theme":"dark"})"));
  auto read = read_settings_state(dir.path());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  // The field is optional; comparing it with true also fails if it was left empty.
  EXPECT_EQ((*read)->application.stealth_mode, true);
  EXPECT_EQ((*read)->application.theme, "dark");
  // The stored shortcuts object is empty, so getting the defaults here shows that this function
  // normalises as well as reads.
  EXPECT_EQ((*read)->shortcuts, default_shortcuts());

  // Replaces the file with cut-off JSON. The result must be an error and not an absent document,
  // or a caller could take a damaged file for a missing one.
  write_text(settings_file_path(dir.path()), "{\"application\":");
  auto unparsable = read_settings_state(dir.path());
  ASSERT_FALSE(unparsable.ok());
  EXPECT_NE(unparsable.error().find("at line 1 column"), std::string::npos) << unparsable.error();
}

}  // namespace
}  // namespace kestro::settings
