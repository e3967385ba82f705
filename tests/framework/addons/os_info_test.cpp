// The user's locale from the environment, as a language tag.
#include "framework/addons/os_info.h"

#include <gtest/gtest.h>

#include <map>

namespace kestro::framework::os {
namespace {

TEST(OsLocale, FirstSetVariableDecides) {
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> tag;
  } cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}}, "en-US"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr-FR"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "ru_RU.KOI8-R"}}, "ru-RU"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "ru_RU"}, {"LANGUAGE", "en_GB:en"}}, "en-GB"},
      // Empty values count as unset; an empty first entry of LANGUAGE too.
      {{{"LANG", "pt_BR.UTF-8"}, {"LC_ALL", ""}, {"LANGUAGE", ""}}, "pt-BR"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", ":fr"}}, "pt-BR"},
      // "C" and "POSIX" name no language, and they decide: later variables are not asked.
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "C"}}, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      // Codeset and modifier go; a bare language stays as it is.
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
      {{{"LANG", "ca_ES@valencia"}}, "ca-ES"},
      {{{"LANG", "fr"}}, "fr"},
      {{{"LANG", "zh_Hant_TW.UTF-8"}}, "zh-Hant-TW"},
      // Names that make no tag.
      {{{"LANG", "e_US"}}, std::nullopt},
      {{{"LANG", "en US"}}, std::nullopt},
      {{{"LANG", "12_US"}}, std::nullopt},
      {{{"LANG", "en__US"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    const auto tag = locale_from_environment([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(tag, c.tag);
  }
}

}  // namespace
}  // namespace kestro::framework::os
