// The XDG autostart entry: what is written, that the session would start exactly this program,
// and that the state is read back from the disk.
#include "framework/addons/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace kestro::framework::autostart {
namespace {

// Gives each test its own fresh directory. The entry's path lies two folders below it, and neither
// folder exists yet, so a passing enable() has to create the missing parents itself.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-autostart-XXXXXX").string();
    // mkdtemp() replaces the six X characters in place, so the string must be writable and holds
    // the real name only after this call; root is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    file = root / "config" / "autostart" / "app.kestro.test.desktop";
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Replaces the whole content of the file. An ofstream creates no folders, so a test has to call
  // enable() once before it writes here.
  void write(const std::string& text) { std::ofstream(file) << text; }

  std::filesystem::path root;
  std::filesystem::path file;
};

TEST_F(Autostart, TheEntryStartsExactlyThisProgram) {
  // Paths and arguments with the characters the format treats specially.
  const std::vector<std::string> argv = {"/opt/Kestro App/bin/kestro", "--from=login", "100%", "a\"b$c`d\\e",
                                         "it's"};
  XdgAutostart entry(file, "Kestro", argv);
  EXPECT_FALSE(*entry.is_enabled());
  ASSERT_TRUE(entry.enable().ok());
  EXPECT_TRUE(*entry.is_enabled());

  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* type = g_key_file_get_string(keys, "Desktop Entry", "Type", nullptr);
  gchar* name = g_key_file_get_string(keys, "Desktop Entry", "Name", nullptr);
  gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  EXPECT_STREQ(type, "Application");
  EXPECT_STREQ(name, "Kestro");
  // The session unquotes Exec like a shell word list once "%%" is read as "%".
  std::string unescaped;
  // Copies one character per step and skips the second of a "%%" pair, so "100%%" becomes "100%".
  // A single "%" would be kept as it is.
  for (const char* p = exec; *p; ++p) {
    unescaped += *p;
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  gchar** words = nullptr;
  // Split by GLib's shell rules, the quoting must give back the five arguments unchanged,
  // including the space in the path, the quotes, the backslash and the apostrophe.
  ASSERT_TRUE(g_shell_parse_argv(unescaped.c_str(), nullptr, &words, nullptr)) << exec;
  std::vector<std::string> parsed(words, words + g_strv_length(words));
  EXPECT_EQ(parsed, argv) << exec;
  g_strfreev(words);
  g_free(type);
  g_free(name);
  g_free(exec);
  g_key_file_free(keys);

  ASSERT_TRUE(entry.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(*entry.is_enabled());
  // Disabling an entry whose file is already gone counts as success.
  EXPECT_TRUE(entry.disable().ok());
}

TEST_F(Autostart, StateIsReadBackFromTheDisk) {
  XdgAutostart entry(file, "Kestro", {"/usr/bin/kestro"});
  ASSERT_TRUE(entry.enable().ok());
  const struct {
    const char* content;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=kestro\n", true},
      {"[Desktop Entry]\nType=Application\nExec=kestro\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=kestro\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other Group]\nExec=kestro\n", false},
  };
  // One entry object serves all cases, and the first of them is enabled. A state remembered from
  // enable() or from an earlier case would therefore fail the later ones. A file without the
  // "Desktop Entry" group is disabled, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    const auto enabled = entry.is_enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    EXPECT_EQ(*enabled, c.enabled);
  }
  // Text that cannot be parsed gives an error, which callers can tell apart from a plain
  // "disabled".
  write("not a key file\n");
  EXPECT_FALSE(entry.is_enabled().ok());
  // Enabling writes a good entry over whatever is there.
  ASSERT_TRUE(entry.enable().ok());
  EXPECT_TRUE(*entry.is_enabled());
}

}  // namespace
}  // namespace kestro::framework::autostart
