// The password sheet's local check, a pure function of the fields, the policy and the chosen
// step's sub-type.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/ui/sheets/hvx_password_vc.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_test_process.h"

namespace {

HVPasswordPolicy Policy(int64_t min, int64_t max, int64_t lower = 0, int64_t upper = 0,
                        int64_t digit = 0, int64_t special = 0, bool same = true) {
  HVPasswordPolicy p;
  p.minLen = min;
  p.maxLen = max;
  p.lower = lower;
  p.upper = upper;
  p.digit = digit;
  p.special = special;
  p.sameToOld = same;
  return p;
}

// The check's answer as its key's marker, or "" when the input passes.
std::string Check(const HVXPasswordInput& in, const std::optional<HVPasswordPolicy>& p,
                  uint64_t sub) {
  const std::optional<QString> r = HVXPasswordVC::checkInput(in, p, sub);
  return r ? r->toStdString() : std::string();
}

const std::vector<const char*> kKeys = {"PASSW_ERR_CONFIRM", "PASSW_ERR_LEN",    "PASSW_ERR_EQOLD",
                                        "PASSW_INFO_LCASE",  "PASSW_INFO_UCASE", "PASSW_INFO_DIGIT",
                                        "PASSW_INFO_SPEC"};

std::string M(const char* key) {
  return hvtest::Marker(key).toStdString();
}

TEST(PasswordCheck, RulesInOrder) {
  hvtest::ScopedMarkerTable markers(kKeys);
  const QString s7 = "abcdefg", s8 = "abcdefgh", s16 = "abcdefghijklmnop", s17 = s16 + "q";
  struct {
    const char* name;
    HVXPasswordInput in;
    std::optional<HVPasswordPolicy> policy;
    uint64_t sub;
    std::string want;
  } cases[] = {
      // The repetition comes first, whatever the policy (none included).
      {"repeat differs, no policy",
       {"", "abc", "abd", false},
       std::nullopt,
       0,
       M("PASSW_ERR_CONFIRM")},
      {"repeat differs before length",
       {"", "a", "b", false},
       Policy(8, 16),
       0,
       M("PASSW_ERR_CONFIRM")},
      {"no policy passes", {"", "x", "x", false}, std::nullopt, 0, ""},
      {"7 of 8..16", {"", s7, s7, false}, Policy(8, 16), 0, M("PASSW_ERR_LEN")},
      {"8 of 8..16", {"", s8, s8, false}, Policy(8, 16), 0, ""},
      {"16 of 8..16", {"", s16, s16, false}, Policy(8, 16), 0, ""},
      {"17 of 8..16", {"", s17, s17, false}, Policy(8, 16), 0, M("PASSW_ERR_LEN")},
      // The length counts UTF-16 units, as QString does: one emoji is two.
      {"surrogate pair counts 2",
       {"", "abcdef\U0001F600", "abcdef\U0001F600", false},
       Policy(8, 16),
       9,
       ""},
      {"minLen 0 tests no bound",
       {"", QString(20, 'a'), QString(20, 'a'), false},
       Policy(0, 4),
       0,
       ""},
      // Class rules hold for sub-types 0, 5 and 13 only; the length rule for all.
      {"sub 9 skips classes", {"", "ABCDEFGH", "ABCDEFGH", false}, Policy(1, 16, 3), 9, ""},
      {"sub 9 keeps length", {"", "AB", "AB", false}, Policy(3, 16, 3), 9, M("PASSW_ERR_LEN")},
      {"sub 5 lower",
       {"", "ABCDEFGH", "ABCDEFGH", false},
       Policy(1, 16, 3),
       5,
       M("PASSW_INFO_LCASE")},
      {"sub 13 lower",
       {"", "ABCDEFGH", "ABCDEFGH", false},
       Policy(1, 16, 3),
       13,
       M("PASSW_INFO_LCASE")},
      {"lower before upper",
       {"", "12345678", "12345678", false},
       Policy(1, 16, 1, 1),
       0,
       M("PASSW_INFO_LCASE")},
      {"upper", {"", "abc12345", "abc12345", false}, Policy(1, 16, 1, 1), 0, M("PASSW_INFO_UCASE")},
      {"digit",
       {"", "abcDEF!!", "abcDEF!!", false},
       Policy(1, 16, 1, 1, 2),
       0,
       M("PASSW_INFO_DIGIT")},
      {"special",
       {"", "abcDE123", "abcDE123", false},
       Policy(1, 16, 1, 1, 2, 1),
       0,
       M("PASSW_INFO_SPEC")},
      {"all classes met", {"", "aB1!", "aB1!", false}, Policy(1, 16, 1, 1, 1, 1), 0, ""},
      // A space and a non-ASCII character count in the length only.
      {"space is no special",
       {"", "abc def", "abc def", false},
       Policy(1, 16, 0, 0, 0, 1),
       0,
       M("PASSW_INFO_SPEC")},
      {"non-ASCII is no special",
       {"", "abc€", "abc€", false},
       Policy(1, 16, 0, 0, 0, 1),
       0,
       M("PASSW_INFO_SPEC")},
      {"space counts in length", {"", "a b", "a b", false}, Policy(4, 16), 0, M("PASSW_ERR_LEN")},
      // Same as old: only on a change (old field shown), only when the policy forbids it.
      {"same on change",
       {"Pw1!", "Pw1!", "Pw1!", true},
       Policy(1, 16, 0, 0, 0, 0, false),
       0,
       M("PASSW_ERR_EQOLD")},
      {"same on first set",
       {"Pw1!", "Pw1!", "Pw1!", false},
       Policy(1, 16, 0, 0, 0, 0, false),
       0,
       ""},
      {"same allowed", {"Pw1!", "Pw1!", "Pw1!", true}, Policy(1, 16), 0, ""},
      {"same on sub 9", {"Pw1!", "Pw1!", "Pw1!", true}, Policy(1, 16, 0, 0, 0, 0, false), 9, ""},
      {"same before classes",
       {"pw", "pw", "pw", true},
       Policy(1, 16, 0, 5, 0, 0, false),
       0,
       M("PASSW_ERR_EQOLD")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.in, c.policy, c.sub), c.want) << c.name;
  }
}

TEST(PasswordCheck, MessagesCarryThePolicysLeastCount) {
  hvtest::ScopedLanguage zh("zh_CN");
  EXPECT_EQ(Check({"", "ABCD", "ABCD", false}, Policy(1, 16, 3), 0), "请输入至少 [3] 位小写字母");
  EXPECT_EQ(Check({"", "abcd", "abcd", false}, Policy(1, 16, 0, 0, 0, 2), 0),
            "请输入至少 [2] 位特殊字符");
}

// Python's string.punctuation is the oracle for the 32 specials: each one alone meets a special
// rule, and no other printable ASCII character does.
TEST(PasswordCheck, SpecialsAreExactlyPythonsPunctuation) {
  std::string punctuation = hvtest::RunOutput(
      {"python3", "-c", "import string, sys; sys.stdout.write(string.punctuation)"});
  ASSERT_EQ(punctuation.size(), 32u) << punctuation;
  const HVPasswordPolicy p = Policy(1, 16, 0, 0, 0, 1);
  for (char c = 0x20; c < 0x7F; ++c) {
    const QString one(QChar::fromLatin1(c));
    const bool special = punctuation.find(c) != std::string::npos;
    EXPECT_EQ(!HVXPasswordVC::checkInput({"", one, one, false}, p, 0).has_value(), special)
        << "character " << c;
  }
}

}  // namespace
