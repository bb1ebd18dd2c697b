// Walks the sources for every text the application shows by a key and holds the English table
// to it: each key has an English text (for a key with two defaults, one for each default), none
// of them Chinese, all in sentence case; and no Chinese text is shown without a key, but for
// the few that are fixed by design.

#include <QFile>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/hv_json.h"

namespace {

struct KeyUse {
  std::string key;
  std::string chinese;  // the default as the source writes it (escapes kept); empty: unknown
  std::string where;
};

struct Walk {
  std::vector<KeyUse> uses;
  std::vector<std::string> unkeyed;  // Chinese texts outside any key's default
};

// Chinese texts that are not looked up by design: the error-message table handed to the core
// (it carries its own English), the endpoint check's two fixed texts, the certificate factor's
// label, and the password policy's model description (the sheet shows keyed texts instead).
bool FixedByDesign(const std::string& file, const std::string& text) {
  if (file == "app/ui/kit/hv_x_theme.cpp") return true;
  if (file == "client/models/hv_password_policy.cpp") return true;
  if (file == "app/control/login/hvx_auth_model_userdata.cpp" &&
      (text == "终端检查" || text == "]不满足主机检查条件")) {
    return true;
  }
  return file == "app/control/login/hvx_auth_model_factor.cpp" && text == "[证书]";
}

bool HasChinese(const std::string& utf8) {
  // U+2E80..U+9FFF and the full-width punctuation: three-byte sequences from E2 BA 80 up.
  for (size_t i = 0; i + 2 < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xE3 && c <= 0xE9) return true;
  }
  return false;
}

// Comments may quote texts; only code counts. Character literals ('"') become blanks, so that
// every '"' left opens or closes a text.
std::string WithoutComments(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (in_string) {
      out += s[i];
      if (s[i] == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (s[i] == '"') {
        in_string = false;
      }
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
      out += '\n';
    } else if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 1;
    } else if (s[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
      // A character literal (not a digit separator such as 1'000).
      size_t end = i + 1;
      while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
      out += "' '";
      i = end;
    } else {
      if (s[i] == '"') in_string = true;
      out += s[i];
    }
  }
  return out;
}

Walk WalkSources() {
  // A key literal followed by its default (a call or a table row), a lookup with a key whose
  // default is not a literal, and a key picked by a condition.
  static const std::regex with_default(
      R"re("([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*)"\s*,\s*(?:QStringLiteral\(\s*)?(?:u8)?"((?:[^"\\]|\\.)*)")re");
  static const std::regex lookup(
      R"re(\b(?:HVXTr|hvx_login_text_app|hvx_login_text|HVXText::text|HVXText::textUtf8|HVXText|Filled)\s*\(\s*"([A-Z][A-Z0-9_]*)")re");
  static const std::regex chosen(R"re([?:]\s*"([A-Z][A-Z0-9]*_[A-Z0-9_]+)")re");
  static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  const std::filesystem::path root(HV_SOURCE_DIR);
  Walk walk;
  for (const char* top : {"app", "client"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::stringstream buf;
      buf << in.rdbuf();
      const std::string text = WithoutComments(buf.str());
      const std::string file = std::filesystem::relative(entry.path(), root).string();
      std::vector<std::pair<size_t, size_t>> defaults;
      for (std::sregex_iterator it(text.begin(), text.end(), with_default), end; it != end; ++it) {
        const std::string chinese = (*it)[2].str();
        const bool looked_up = std::regex_search(
            text.substr(it->position(0) > 40 ? it->position(0) - 40 : 0,
                        it->position(0) > 40 ? 40 : it->position(0)),
            std::regex(R"re((HVXTr|_text|_text_app|HVXText|text|textUtf8|Filled)\s*\(\s*$)re"));
        if (!HasChinese(chinese) && !looked_up) continue;
        walk.uses.push_back({(*it)[1].str(), chinese, file});
        defaults.emplace_back(it->position(2), it->position(2) + it->length(2));
      }
      for (const std::regex* rx : {&lookup, &chosen}) {
        for (std::sregex_iterator it(text.begin(), text.end(), *rx), end; it != end; ++it) {
          walk.uses.push_back({(*it)[1].str(), "", file});
        }
      }
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
        const std::string s = (*it)[1].str();
        if (!HasChinese(s) || FixedByDesign(file, s)) continue;
        const size_t at = it->position(1);
        bool covered = false;
        for (const auto& [from, to] : defaults) covered = covered || (at >= from && at <= to);
        if (!covered) walk.unkeyed.push_back(file + ": \"" + s + "\"");
      }
    }
  }
  return walk;
}

// One walk serves both tests (it reads every source of two layers).
const Walk& Sources() {
  static const Walk walk = WalkSources();
  return walk;
}

// The default as the program sees it: the source's escapes read.
std::string Unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

HVJSON EnglishTable() {
  QFile f(QStringLiteral(":/hv/text/main_string.en.json"));
  if (!f.open(QIODevice::ReadOnly)) return HVJSON();
  const QByteArray bytes = f.readAll();
  HVJSON table;
  std::string error;
  if (!hv_json_parse_text(table, bytes.toStdString(), error)) return HVJSON();
  return table;
}

// A capitalised word straight after a lower-case one ("Log In", "Show Main Window"); names
// the texts carry and all-capital words (OTP, SMS, VPN) are not words of a title.
bool TitleCased(const std::string& text) {
  static const std::regex pair(R"re([a-z]+ ([A-Z][a-z]+))re");
  static const std::set<std::string> names = {"MarevoID"};
  for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it) {
    if (names.count((*it)[1].str()) == 0) return true;
  }
  return false;
}

TEST(TextKeys, EveryKeyTheCodeUsesHasOneEnglishTextInSentenceCase) {
  const HVJSON en = EnglishTable();
  ASSERT_TRUE(en.is_object()) << "the English table does not load";
  const Walk& walk = Sources();
  // The walk finds the lookups of every layer (a floor against a walk that finds nothing).
  std::set<std::string> keys;
  for (const KeyUse& use : walk.uses) keys.insert(use.key);
  for (const char* known : {"LOGIN_FAIL", "PASSW_ERR_LEFTS", "CONNECT_FAIL", "BM_ADD", "ADD",
                            "MNU_LOGIN", "PASSW_POLICY_LOWER", "HINT_ORVKEY_TOKEN2", "UP_NOW"}) {
    EXPECT_EQ(keys.count(known), 1u) << "the walk missed " << known;
  }
  for (const KeyUse& use : walk.uses) {
    auto it = en.find(use.key);
    if (it == en.end()) {
      ADD_FAILURE() << use.key << " (" << use.where << ") has no English text";
      continue;
    }
    if (it->is_object()) {
      if (!use.chinese.empty()) {
        EXPECT_TRUE(it->contains(Unescaped(use.chinese)))
            << use.key << " (" << use.where << ") has no English text for \"" << use.chinese << '"';
      }
      continue;
    }
    EXPECT_TRUE(it->is_string()) << use.key;
  }
  for (const auto& [key, value] : en.items()) {
    std::vector<std::string> texts;
    if (value.is_string()) texts.push_back(value.get<std::string>());
    if (value.is_object()) {
      for (const auto& [zh, text] : value.items()) {
        if (text.is_string()) texts.push_back(text.get<std::string>());
      }
    }
    for (const std::string& text : texts) {
      EXPECT_FALSE(HasChinese(text)) << key << ": " << text;
      EXPECT_FALSE(TitleCased(text)) << key << " is not in sentence case: " << text;
    }
  }
}

TEST(TextKeys, NoChineseTextIsShownWithoutAKey) {
  const Walk& walk = Sources();
  for (const std::string& text : walk.unkeyed) ADD_FAILURE() << "no key: " << text;
}

}  // namespace
