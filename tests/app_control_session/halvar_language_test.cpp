// The preferred language read from the locale variables, and whether the core speaks English.
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/control/session/hvx_halvar.h"

namespace {

// Sets the four locale variables for the test and puts them back afterwards.
class LocaleEnv {
 public:
  // Each of the four variables is saved and then unset, so every case starts with none of them
  // set.
  LocaleEnv() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  // Each variable goes back to its saved value, or is unset again if it was absent.
  ~LocaleEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// LANGUAGE is read before LC_ALL, and LC_ALL before LANG. An empty LANGUAGE falls through to the
// next variable. In a colon list, "en_GB:zh_CN" takes the first entry, while ":zh_TW" ends with
// LANG's en-US. The underscore becomes a hyphen, and the encoding after '.' and the modifier after
// '@' are dropped. C, POSIX and no variable at all give no tag. English is "en" alone or "en-"
// followed by a region, in any case, so "english" is not English.
TEST(HalvarLanguageTest, PreferredLanguageFromTheLocale) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    std::optional<std::string> tag;
    bool english;
  } cases[] = {
      {"en", nullptr, nullptr, "en", true},
      {"EN", nullptr, nullptr, "EN", true},
      {nullptr, nullptr, "en_GB.UTF-8", "en-GB", true},
      {"en-US", nullptr, nullptr, "en-US", true},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN", false},
      {nullptr, nullptr, "C", std::nullopt, false},
      {nullptr, nullptr, "POSIX", std::nullopt, false},
      {nullptr, nullptr, nullptr, std::nullopt, false},
      {"en_GB:zh_CN", "zh_CN.UTF-8", nullptr, "en-GB", true},
      {"", "en_US.UTF-8@euro", "zh_CN.UTF-8", "en-US", true},
      {nullptr, "de_DE", "en_US", "de-DE", false},
      {"english", nullptr, nullptr, "english", false},
      {":zh_TW", nullptr, "en_US", "en-US", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language ? c.language : "-") + " / " + (c.lc_all ? c.lc_all : "-") +
                 " / " + (c.lang ? c.lang : "-"));
    LocaleEnv env;
    if (c.language != nullptr) setenv("LANGUAGE", c.language, 1);
    if (c.lc_all != nullptr) setenv("LC_ALL", c.lc_all, 1);
    if (c.lang != nullptr) setenv("LANG", c.lang, 1);
    EXPECT_EQ(HVXHalvar::preferredLanguage(), c.tag);
    EXPECT_EQ(HVXHalvar::prefersEnglish(HVXHalvar::preferredLanguage()), c.english);
  }
}

// LC_MESSAGES ranks above LANG: en_AU wins over zh_CN.
TEST(HalvarLanguageTest, LcMessagesComesBeforeLang) {
  LocaleEnv env;
  setenv("LC_MESSAGES", "en_AU.UTF-8", 1);
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(HVXHalvar::preferredLanguage(), "en-AU");
}

// deploySystemProxy refuses both modes and returns false for "auto" as well as "off".
TEST(HalvarTest, NoSystemProxyOnThisSystem) {
  EXPECT_FALSE(HVXHalvar::deploySystemProxy("auto"));
  EXPECT_FALSE(HVXHalvar::deploySystemProxy("off"));
}

}  // namespace
