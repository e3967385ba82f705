// The small system services: launch at login over a real autostart entry, the date and time
// preferences of real locales through ICU, and the fixed replies.
#include "src/shell/system_services.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::app {
namespace {

// Each test gets its own directory under the system's temporary one. The "autostart" folder inside
// it is not created by SetUp, so the first test also shows that switching on creates missing
// parent folders.
class LaunchAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-login-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer it is given, so root_ may be taken from pattern
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    file_ = root_ / "autostart" / "app.kestro.test.desktop";
    entry_.emplace(file_, "Kestro", std::vector<std::string>{"/opt/kestro/bin/kestro", "--hidden"});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  struct stat status() const {
    struct stat info {};
    EXPECT_EQ(::stat(file_.c_str(), &info), 0);
    return info;
  }

  std::filesystem::path root_;
  std::filesystem::path file_;
  // Optional because the entry needs a path that exists only once SetUp has made the directory;
  // emplace then builds it in place.
  std::optional<framework::autostart::XdgAutostart> entry_;
};

TEST_F(LaunchAtLogin, SettingItTwiceWritesOneValidEntryAndARemovedEntryReadsOff) {
  // With no file and no folder yet, the state reads as off and is not an error.
  EXPECT_EQ(*get_launch_at_login(*entry_), false);
  auto first = set_launch_at_login(*entry_, true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  const struct stat written = status();

  // The value in force already: nothing is written again.
  auto second = set_launch_at_login(*entry_, true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(*second);
  const struct stat again = status();
  // The inode and the modification time catch different rewrites: a file renamed into place would
  // bring a new inode, while writing into the same file would move its time.
  EXPECT_EQ(again.st_ino, written.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, written.st_mtim.tv_sec);

  // A desktop session starts what passes the desktop's own check.
  const std::string validate = "desktop-file-validate '" + file_.string() + "'";
  // The check needs desktop-file-validate on the PATH. A missing tool gives a nonzero status just
  // as an invalid entry does, and the quotes keep the path one shell word.
  EXPECT_EQ(std::system(validate.c_str()), 0) << validate;

  std::filesystem::remove(file_);
  EXPECT_EQ(*get_launch_at_login(*entry_), false);
  // Switching off what is already off succeeds and reports false, and the next line shows that it
  // leaves no file behind.
  EXPECT_EQ(*set_launch_at_login(*entry_, false), false);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(LaunchAtLogin, AnUnreadableEntryIsTheAddOnsErrorAndNothingChanges) {
  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::create_directory(file_);  // a folder where the entry belongs cannot be read
  EXPECT_FALSE(get_launch_at_login(*entry_).ok());
  // Even the request for "off" fails here, so an unreadable entry is not taken for an absent one.
  EXPECT_FALSE(set_launch_at_login(*entry_, false).ok());
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

// h and K mean a 12-hour clock, H and k a 24-hour one. In "'o''clock' h" the four quotes switch
// in, out, in and out again, so the h after them counts and the result is true.
TEST(Hour12OfPattern, TheFirstHourLetterOutsideQuotesDecides) {
  const struct {
    std::optional<std::string_view> pattern;
    std::optional<bool> hour12;
  } cases[] = {
      {"h a", true},
      {"K a", true},
      {"HH", false},
      {"kk", false},
      {"'h' HH", false},            // a quoted h is literal text
      {"'o''clock' h", true},       // '' switches twice: still outside afterwards
      {"'h H k K'", std::nullopt},  // hour letters only inside quotes
      {"mm:ss", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hour12_of_pattern(c.pattern), c.hour12) << c.pattern.value_or("(none)");
  }
}

// The encoding and any @ modifier are dropped and the underscore becomes a hyphen:
// "de_DE.UTF-8@euro" gives "de-DE". A language without a region stays as it is.
TEST(DateTimePreferences, RealLocalesGiveTheirTagAndHourCycle) {
  const struct {
    const char* posix;
    DateTimePreferences expected;
  } cases[] = {
      {"en_GB.UTF-8", {"en-GB", false}},
      {"en_US.UTF-8", {"en-US", true}},
      {"fr", {"fr", false}},
      {"de_DE.UTF-8@euro", {"de-DE", false}},
      {"en_GB@calendar=gregorian", {"en-GB", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_time_preferences(c.posix), c.expected) << c.posix;
  }
}

TEST(DateTimePreferences, TheLocaleComesFromLcAllThenLcTimeThenLang) {
  const char* names[] = {"LC_ALL", "LC_TIME", "LANG"};
  // An optional keeps a variable that was unset apart from one set to an empty string, so that
  // each can be put back as it was.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  }
  ::unsetenv("LC_ALL");
  ::setenv("LC_TIME", "en_US.UTF-8", 1);
  ::setenv("LANG", "en_GB.UTF-8", 1);
  // LC_ALL is unset, so LC_TIME wins over LANG: the answer is en-US with 12 hours, not en-GB with
  // 24.
  EXPECT_EQ(system_date_time_preferences(), (DateTimePreferences{"en-US", true}));
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  EXPECT_EQ(system_date_time_preferences(), (DateTimePreferences{"fr-FR", false}));
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_TIME");
  EXPECT_EQ(system_date_time_preferences(), (DateTimePreferences{"en-GB", false}));
  // The checks above are EXPECTs, which do not leave the function, so a failed comparison still
  // reaches this restoration and later tests see the original environment.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

TEST(SystemServices, RepliesInTheirWireForm) {
  // An unknown hour cycle is sent as an explicit null and the member is kept. Comparing the dumped
  // text also fixes the order of the members.
  EXPECT_EQ(json::to_value(DateTimePreferences{"en-GB", std::nullopt}).dump(), R"({"locale":"en-GB","hour12":null})");
  EXPECT_EQ(json::to_value(AppStatus{}).dump(),
            R"({"platform":"linux","contentProtected":false,"focusable":true,"windowsBackdrop":false,)"
            R"("captureShowsBlankWindow":false})");
}

}  // namespace
}  // namespace kestro::app
