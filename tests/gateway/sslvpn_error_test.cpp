// The error catalogue: built-in rows (a sample checked text for text, blanks included), the two
// languages, merges from the OEM table and the customer message file, export, and concurrent
// lookups during merges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/hv_sslvpn_error.h"

namespace {

// One expected row. Texts keep their surrounding spaces exactly, since lookups are compared string
// for string. A null English text means the English lookup returns the Chinese text.
struct Row {
  uint32_t code;
  const char* en;  // null: the Chinese text serves
  const char* cn;
};

// Copied from the reference table, not from the generated file.
const Row kSample[] = {
    {0x0000003A, "Invalid password", " 无效密码 "},
    {0x02000404, "Invalid user (User Not Exist or Session Invalid)", " 用户名或密码错误，请重试 "},
    {0x020004C8, "Invalid password, And you have X left times", " 密码错误，你还有 X 次输入机会 "},
    {0x020005F5,
     " User name error or AD account is disabled or AD account is unbound or AD account is not "
     "synchronized",
     " 用户名错误 或 AD账号被禁用 或 AD账号未绑定 或 AD账号未同步 "},
    {0x020005F7, " Account is disabled, Try again in 10 minutes",
     " 您输入的短信验证码次数超过限制，账号已经锁定，请在10分钟后重试 "},
    {0x020005F8,
     "Authentication failed, your password has expired, please visit the user identity "
     "management self-service platform to change the password. Thanks!",
     " 认证失败，您的密码已经过期，请访问用户身份管理自助平台修改密码。谢谢！"},
    {0x04000409, "Certificate's 'Not Before time' is invalidated",
     " 证书的“不能早于”字段包含无效时间 "},
    {0x0FFFFFFF, "Network Error", " 网络故障，请重新连接或联系管理员 "},
    {0x11000403, nullptr, " 参数有误 "},
    {0x7FFFFFFF, "Server internal error", " 网络故障或服务端内部错误，请重新连接或联系管理员 "},
};

// Builds one merge entry. The code may be a JSON number or a hex or decimal string, and the key
// names are parameters, so both the errcode/cn shape and the code/zh_cn shape can be built.
HVJSON Item(HVJSON code, const char* cn, const char* en, const char* code_key = "errcode",
            const char* cn_key = "cn") {
  HVJSON item = HVJSON::object();
  item[code_key] = code;
  item[cn_key] = cn;
  item["en"] = en;
  return item;
}

TEST(SSLVPNError, SampleRowsInBothLanguages) {
  HVSSLVPNError cat;
  for (const auto& row : kSample) {
    cat.SetLang(HV_SSLVPN_LANG_CN);
    // The language is switched before each lookup on the same instance, so this also shows that
    // SetLang governs every later Lookup.
    EXPECT_STREQ(cat.Lookup(static_cast<int>(row.code)), row.cn) << std::hex << row.code;
    cat.SetLang(HV_SSLVPN_LANG_EN);
    EXPECT_STREQ(cat.Lookup(static_cast<int>(row.code)), row.en ? row.en : row.cn)
        << std::hex << row.code;
  }
}

// Export lists the 180 built-in rows in ascending order with decimal codes. The first is 58 (0x3A)
// and the last is 2147483647 (0x7FFFFFFF).
TEST(SSLVPNError, BuiltinTableIsCompleteAndSorted) {
  HVSSLVPNError cat;
  EXPECT_EQ(cat.Count(), 180u);
  HVJSONArray out;
  cat.Export(out);
  ASSERT_EQ(out.size(), 180u);
  uint64_t last = 0;
  for (const auto& item : out) {
    uint64_t code = std::strtoull(hv_json_get_str(item, "errcode").c_str(), nullptr, 10);
    // A strict increase proves the rows are both sorted and free of duplicate codes.
    EXPECT_GT(code, last);
    last = code;
    // Every code is found in both languages.
    EXPECT_FALSE(hv_json_get_str(item, "errmsg_cn").empty());
    EXPECT_FALSE(hv_json_get_str(item, "errmsg_en").empty());
    cat.SetLang(HV_SSLVPN_LANG_CN);
    EXPECT_STRNE(cat.Lookup(static_cast<int>(code)), HVSSLVPNError::kUnknownCN);
    cat.SetLang(HV_SSLVPN_LANG_EN);
    EXPECT_STRNE(cat.Lookup(static_cast<int>(code)), HVSSLVPNError::kUnknownEN);
  }
  EXPECT_EQ(hv_json_get_str(out.back(), "errcode"), "2147483647");
  EXPECT_EQ(hv_json_get_str(out.front(), "errcode"), "58");
}

// Code 0 gives the empty text, not the unknown text. 0x82000404 finds the row of 0x02000404
// because bit 31 is ignored. For misses, language 2 gives English, while 1, 3 and 0 all give
// Chinese, yet Language() still reports the value that was set.
TEST(SSLVPNError, ZeroBit31AndMisses) {
  HVSSLVPNError cat;
  EXPECT_STREQ(cat.Lookup(0), "");
  EXPECT_STREQ(cat.Lookup(static_cast<int>(0x82000404u)), cat.Lookup(0x02000404));
  struct Case {
    int lang;
    const char* miss;
  } cases[] = {{2, " Unknown error "}, {1, " 未知错误 "}, {3, " 未知错误 "}, {0, " 未知错误 "}};
  for (const auto& c : cases) {
    cat.SetLang(c.lang);
    EXPECT_STREQ(cat.Lookup(0x01234567), c.miss) << c.lang;
    EXPECT_EQ(cat.Language(), c.lang);
  }
}

// A new code whose English text is empty serves its Chinese text in both languages.
TEST(SSLVPNError, MergesAddReplaceAndSkip) {
  HVSSLVPNError cat;
  HVJSONArray list = {Item("0x0CC00102", "新文本", "")};
  cat.Merge(list, "errcode", "cn");
  cat.SetLang(HV_SSLVPN_LANG_EN);
  EXPECT_STREQ(cat.Lookup(0x0CC00102), "新文本");
  cat.SetLang(HV_SSLVPN_LANG_CN);
  EXPECT_STREQ(cat.Lookup(0x0CC00102), "新文本");

  // The same code again replaces both texts; an empty Chinese text changes nothing.
  list = {Item("0x0CC00102", "另一个", ""), Item(0x0CC00102, "", "ignored")};
  // The second entry has an empty Chinese text and is skipped, so the count grows only once: 180
  // to 181.
  cat.Merge(list, "errcode", "cn");
  cat.SetLang(HV_SSLVPN_LANG_EN);
  EXPECT_STREQ(cat.Lookup(0x0CC00102), "另一个");
  EXPECT_EQ(cat.Count(), 181u);

  // Customer shape; a number code; bit 31 of a merged code is dropped; an existing code is
  // replaced in place.
  list = {Item(static_cast<int64_t>(0x80000001u), "一", "One", "code", "zh_cn"),
          Item("33555460", "会话", "Session gone", "code", "zh_cn")};
  // 0x80000001 is stored as 1 once bit 31 is dropped. The decimal "33555460" is 0x02000404 and
  // replaces that row in place, so the count reaches 182 rather than 183.
  cat.Merge(list, "code", "zh_cn");
  EXPECT_STREQ(cat.Lookup(1), "One");
  EXPECT_STREQ(cat.Lookup(0x02000404), "Session gone");
  EXPECT_EQ(cat.Count(), 182u);
  HVJSONArray out;
  cat.Export(out);
  // Merged code 1 sorts ahead of the built-in 58, so it is exported first.
  EXPECT_EQ(hv_json_get_str(out.front(), "errcode"), "1");
  EXPECT_EQ(hv_json_get_str(out.front(), "errmsg_en"), "One");
}

TEST(SSLVPNError, TextsStayValidWhileOthersMerge) {
  // A text handed out before a merge that replaces it and grows the tables is still readable.
  HVSSLVPNError cat;
  cat.SetLang(HV_SSLVPN_LANG_EN);
  // The pointer is taken before a merge that adds 400 codes and replaces this one, and it must
  // still read the old text.
  const char* before = cat.Lookup(0x0FFFFFFF);
  HVJSONArray list;
  for (int i = 0; i < 400; ++i) list.push_back(Item(0x30000000 + i, "中", "x"));
  list.push_back(Item(0x0FFFFFFF, "新", "Replaced"));
  cat.Merge(list, "errcode", "cn");
  EXPECT_STREQ(before, "Network Error");
  EXPECT_STREQ(cat.Lookup(0x0FFFFFFF), "Replaced");
}

TEST(SSLVPNError, ConcurrentLookupsDuringMerges) {
  HVSSLVPNError cat;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each reader loops over a built-in code and a code that is merged later. A miss returns the
    // non-empty unknown text, so the check holds before that code is merged too.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char* text = cat.Lookup(0x02000405);
        ASSERT_NE(text[0], '\0');
        ASSERT_NE(cat.Lookup(0x30000010)[0], '\0');
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    HVJSONArray list;
    for (int i = 0; i < 20; ++i) list.push_back(Item(0x30000000 + round * 20 + i, "中", "x"));
    cat.Merge(list, "errcode", "cn");
  }
  stop = true;
  for (auto& t : readers) t.join();
  // 180 built-in codes plus 20 rounds of 20 new codes gives 580.
  EXPECT_EQ(cat.Count(), 580u);
}

TEST(SSLVPNError, SharedCatalogueExportsNothingBeforeFirstUse) {
  // A fresh process (re-executed, not forked), so that no other test has created it yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the body in a re-executed process, so the shared catalogue starts
  // unbuilt there. The exit code reports both checks: the export is empty before first use and
  // holds 180 rows after SetLanguage.
  EXPECT_EXIT(
      {
        HVJSONArray out;
        HVSSLVPNError::ExportMessages(out);
        bool empty_before = out.empty();
        HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
        HVSSLVPNError::ExportMessages(out);
        std::exit(empty_before && out.size() == 180 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SSLVPNError, SharedCatalogueOperations) {
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0), "");
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0FFFFFFF), "Network Error");
  // UpgradeMessages takes the errcode/cn shape and UpgradeCustomMessages the code/zh_cn shape. The
  // custom entry has an empty English text, so it serves Chinese even in English.
  HVSSLVPNError::UpgradeMessages({Item("0x0CC00199", "共享", "Shared")});
  HVSSLVPNError::UpgradeCustomMessages({Item("0x0CC0019A", "客户", "", "code", "zh_cn")});
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0CC00199), "Shared");
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0CC0019A), "客户");
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_CN);
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0FFFFFFF), " 网络故障，请重新连接或联系管理员 ");
}

}  // namespace
