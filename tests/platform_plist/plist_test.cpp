// Property lists: documents read to values, refused documents, and round trips against
// python's plistlib in both directions.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/hv_plist.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

using Array = HVPlistValue::Array;
using Dict = HVPlistValue::Dict;

// Wraps a body in the XML declaration and the plist root; each body holds the single top-level
// value.
std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// Chinese text, nesting, empty containers, every scalar kind.
HVPlistValue Sample() {
  Dict inner;
  inner["empty_array"] = Array();
  inner["empty_dict"] = Dict();
  inner["list"] = Array{HVPlistValue("a"), HVPlistValue(int64_t{-7}), HVPlistValue(true),
                        HVPlistValue(Array{HVPlistValue(Dict{{"deep", HVPlistValue("x")}})})};
  Dict root;
  // The text needs both & and < escaped on writing, besides being non-ASCII.
  root["名称"] = HVPlistValue("北京网关 & <主>");
  root["port"] = HVPlistValue(int64_t{443});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it checks that integers
  // never pass through floating point.
  root["big"] = HVPlistValue(int64_t{9007199254740993});
  root["ratio"] = HVPlistValue(0.1);
  root["off"] = HVPlistValue(false);
  root["when"] = HVPlistValue(HVPlistValue::Date{1700000000});
  root["blob"] = HVPlistValue(HVPlistValue::Data{std::string("\x00\x01\xFE\xFF\x80", 5)});
  root["lines"] = HVPlistValue("one\ntwo\tthree ");
  root["empty"] = HVPlistValue("");
  root["inner"] = HVPlistValue(inner);
  return HVPlistValue(root);
}

// Worked cases: "0x1F" reads as 16 + 15 = 31, spaces around an integer are allowed, and the date
// is 86400 + 1 seconds after the epoch. Base64 may be split by whitespace. With a repeated key the
// later value wins, so "k" ends up as 2.
TEST(PlistTest, DocumentsReadToValues) {
  struct Case {
    const char* body;
    HVPlistValue want;
  } cases[] = {
      {"<string>a&amp;b&lt;&#x4E2D;</string>", HVPlistValue("a&b<中")},
      {"<string/>", HVPlistValue("")},
      {"<integer> -42 </integer>", HVPlistValue(int64_t{-42})},
      {"<integer>0x1F</integer>", HVPlistValue(int64_t{31})},
      {"<real>2.5e3</real>", HVPlistValue(2500.0)},
      {"<true/>", HVPlistValue(true)},
      {"<date>1970-01-02T00:00:01Z</date>", HVPlistValue(HVPlistValue::Date{86401})},
      {"<data>\n\tAAH+\n\t/w==\n</data>",
       HVPlistValue(HVPlistValue::Data{std::string("\0\1\xFE\xFF", 4)})},
      {"<array><dict/><array/></array>",
       HVPlistValue(Array{HVPlistValue(Dict()), HVPlistValue(Array())})},
      {"<dict><key>k</key><string>1</string><key>k</key><integer>2</integer></dict>",
       HVPlistValue(Dict{{"k", HVPlistValue(int64_t{2})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string error;
    const auto got = hv_plist_parse(Doc(c.body), &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(*got, c.want);
  }
}

// Covers years below 1000, before 1970 and at 9999. Each must be written back in the same
// zero-padded text and must parse again to an equal value.
TEST(PlistTest, DatesOfEveryYearWriteBackInTheirFixedForm) {
  for (const char* date : {"0034-01-02T03:04:05Z", "0623-12-31T23:59:59Z",
                           "1969-12-31T23:59:59Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(date);
    const auto got = hv_plist_parse(Doc(std::string("<date>") + date + "</date>"));
    ASSERT_TRUE(got.has_value());
    const auto written = hv_plist_serialize(*got);
    ASSERT_TRUE(written.has_value());
    EXPECT_NE(written->find(std::string("<date>") + date + "</date>"), std::string::npos)
        << *written;
    const auto again = hv_plist_parse(*written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got);
  }
}

TEST(PlistTest, RefusedDocuments) {
  // Entity a is 10 characters, and each of b through j is ten references to the one before. Ten
  // levels mean j would expand to 10^10 characters, so the document must be refused rather than
  // expanded.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"aaaaaaaaaa\">\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
    for (int j = 0; j < 10; ++j)
      laughs += "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<plist><string>&j;</string></plist>";
  // The nesting limit lies between these two: 63 arrays inside <plist> are read, 64 are refused.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "<array>";
  for (int i = 0; i < 64; ++i) deep += "</array>";
  std::string shallow;
  for (int i = 0; i < 63; ++i) shallow += "<array>";
  for (int i = 0; i < 63; ++i) shallow += "</array>";
  ASSERT_TRUE(hv_plist_parse(Doc(shallow)).has_value()) << "63 levels below <plist> still read";

  // Among the refusals: external entities and DTDs, an oversized string, unpaired keys and values,
  // text mixed into containers, an integer longer than int64 allows, month 13, one-character
  // base64, an unknown tag, two top-level values, a missing or unclosed root, and an empty
  // document.
  const std::string cases[] = {
      laughs,
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<plist><string>&x;</string></plist>",
      "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"x.dtd\"><plist><string>&x;</string></plist>",
      Doc(deep),
      Doc("<string>" + std::string(kHVPlistMaxBytes, 'a') + "</string>"),
      Doc("<dict><key>k</key></dict>"),
      Doc("<dict><string>v</string></dict>"),
      Doc("<dict><key>a</key><key>b</key><true/></dict>"),
      Doc("<array>text<true/></array>"),
      Doc("<string>a<string>b</string></string>"),
      Doc("<true>yes</true>"),
      Doc("<integer>12x</integer>"),
      Doc("<integer>99999999999999999999</integer>"),
      Doc("<real>one</real>"),
      Doc("<date>2024-13-01T00:00:00Z</date>"),
      Doc("<data>A</data>"),
      Doc("<float>1</float>"),
      Doc("<true/><false/>"),
      Doc(""),
      "<dict><key>k</key><true/></dict>",
      Doc("<string>open"),
      "",
  };
  // Each document must fail and also leave a non-empty error. The trace is cut to 120 characters
  // because one case is longer than kHVPlistMaxBytes.
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc.substr(0, 120));
    std::string error;
    EXPECT_FALSE(hv_plist_parse(doc, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// Each test gets its own directory from mkdtemp, which is removed with everything in it
// afterwards.
class PlistFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/hv_plist_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Loads a plist and tags bytes, dates and floats as small objects so they survive JSON with their
// kind. sort_keys removes dependence on key order, and ensure_ascii=False keeps the Chinese text
// literal, so two outputs can be compared as plain strings.
const char* kPythonDumpJson = R"(
import datetime, json, plistlib, sys
def conv(v):
    if isinstance(v, dict): return {k: conv(x) for k, x in v.items()}
    if isinstance(v, list): return [conv(x) for x in v]
    if isinstance(v, bytes): return {'data': v.hex()}
    if isinstance(v, datetime.datetime): return {'date': v.strftime('%Y-%m-%dT%H:%M:%SZ')}
    if isinstance(v, float): return {'real': repr(v)}
    return v
with open(sys.argv[1], 'rb') as f:
    print(json.dumps(conv(plistlib.load(f)), sort_keys=True, ensure_ascii=False))
)";

// Written files must have mode 0600, readable and writable by the owner alone.
TEST_F(PlistFileTest, OurFilesReadByPlistlibAndTheirsByUs) {
  HV_ASSERT_PROGRAMS("python3");
  const std::string ours = (dir_ / "ours.plist").string();
  ASSERT_TRUE(hv_plist_write_file(ours, Sample()));
  struct stat st;
  ASSERT_EQ(stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // plistlib writes the same value from its own description; each side reads the other's file.
  const std::string theirs = (dir_ / "theirs.plist").string();
  // Describes the same value as Sample(), so reading plistlib's file must give Sample() exactly.
  const char* kPythonWrite = R"(
import datetime, plistlib, sys
v = {'名称': '北京网关 & <主>', 'port': 443, 'big': 9007199254740993, 'ratio': 0.1,
     'off': False, 'when': datetime.datetime(2023, 11, 14, 22, 13, 20),
     'blob': bytes([0, 1, 0xFE, 0xFF, 0x80]), 'lines': 'one\ntwo\tthree ', 'empty': '',
     'inner': {'empty_array': [], 'empty_dict': {}, 'list': ['a', -7, True, [{'deep': 'x'}]]}}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(v, f)
)";
  ASSERT_EQ(hvtest::Run({"python3", "-c", kPythonWrite, theirs}), 0);
  std::string error;
  const auto read = hv_plist_read_file(theirs, &error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(*read, Sample());

  // plistlib must read our file and its own into identical JSON.
  const std::string from_ours = hvtest::RunOutput({"python3", "-c", kPythonDumpJson, ours});
  const std::string from_theirs = hvtest::RunOutput({"python3", "-c", kPythonDumpJson, theirs});
  EXPECT_FALSE(from_ours.empty());
  EXPECT_EQ(from_ours, from_theirs);
}

// A symbolic link is refused even when it points to a readable file, as are a missing path and a
// directory. As root, the file is given to another owner and must then be refused with an error
// naming this user.
TEST_F(PlistFileTest, OnlyRegularFilesOfThisUserAreRead) {
  const fs::path file = dir_ / "a.plist";
  ASSERT_TRUE(hv_plist_write_file(file.string(), HVPlistValue(Dict{{"k", HVPlistValue("v")}})));
  ASSERT_TRUE(hv_plist_read_file(file.string()).has_value());
  const fs::path link = dir_ / "link.plist";
  fs::create_symlink(file, link);
  EXPECT_FALSE(hv_plist_read_file(link.string()).has_value()) << "links are not followed";
  EXPECT_FALSE(hv_plist_read_file((dir_ / "missing.plist").string()).has_value());
  EXPECT_FALSE(hv_plist_read_file(dir_.string()).has_value());
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(hv_plist_read_file(file.string(), &error).has_value());
    EXPECT_NE(error.find("this user"), std::string::npos) << error;
  }
}

// Control characters such as \x01 and \x02 have no place in XML 1.0 text, so serialising is
// refused whether they sit in a value or in a key. Carriage returns, alone or before \n, must come
// back unchanged even though XML parsers turn line ends into \n.
TEST(PlistTest, TextsXmlCannotCarryAreNotWritten) {
  EXPECT_FALSE(hv_plist_serialize(HVPlistValue(std::string("a\x01z"))).has_value());
  EXPECT_FALSE(hv_plist_serialize(HVPlistValue(Dict{{std::string("k\x02"), HVPlistValue(1)}})));
  // A carriage return survives the parser's line-end normalisation.
  const HVPlistValue crlf("a\r\nb\rc");
  EXPECT_EQ(hv_plist_parse(hv_plist_serialize(crlf).value_or("")), crlf);
  const auto text = hv_plist_serialize(Sample());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(hv_plist_parse(*text), Sample());
}

// In JSON, a date becomes its seconds since the epoch and data becomes a string of its raw bytes.
// Going back from JSON, nulls are dropped both from arrays and as dict values ("b" disappears), 1
// stays an integer and 1.5 becomes a real.
TEST(PlistTest, JsonFormsOfValues) {
  const HVJSON json = hv_plist_to_json(Sample());
  EXPECT_EQ(hv_json_get_str(json, "名称"), "北京网关 & <主>");
  EXPECT_EQ(json["when"], 1700000000);
  EXPECT_EQ(json["blob"], std::string("\x00\x01\xFE\xFF\x80", 5));
  EXPECT_EQ(json["inner"]["list"][2], true);
  HVJSON back = HVJSON::parse(R"({"a": [1, null, "x"], "b": null, "c": {"d": 1.5}, "e": false})");
  const HVPlistValue plist = hv_plist_from_json(back);
  EXPECT_EQ(plist, HVPlistValue(
                       Dict{{"a", HVPlistValue(Array{HVPlistValue(int64_t{1}), HVPlistValue("x")})},
                            {"c", HVPlistValue(Dict{{"d", HVPlistValue(1.5)}})},
                            {"e", HVPlistValue(false)}}));
}

}  // namespace
