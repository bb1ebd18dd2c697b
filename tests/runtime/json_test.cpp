/*
 * Tests the JSON helpers. Dumped text sorts keys by byte, uses ", " and ": " separators and prints
 * floats as %.17g, with non-finite values written as null. Only control characters, U+2028 and
 * U+2029 are escaped, and invalid UTF-8 passes through as is. Parser tests cover how numbers are
 * classed as integer or float, the depth limit, duplicate keys and exact error messages. Further
 * tests cover the log text that hides values and the typed getters with their defaults and
 * conversions. A final test checks dump output against python3's sorted json.dumps on random
 * documents and re-parses each line.
 */
#include "core/runtime/hv_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hv_test_process.h"

namespace {

// Drops the parser's return value and gives the result document, which is null on failure, with
// the error text only if asked for.
HVJSON Parse(const std::string& text, std::string* error = nullptr) {
  HVJSON out;
  std::string err;
  hv_json_parse_text(out, text, err);
  if (error) *error = err;
  return out;
}

TEST(HVJSONTest, DumpForms) {
  HVJSON doc = HVJSONObject{{"b", HVJSONArray{1, 2}}, {"a", 1}};
  // Keys come out sorted whatever order they were built in.
  EXPECT_EQ(hv_json_dump(doc), R"({"a": 1, "b": [1, 2]})");

  struct Case {
    HVJSON value;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {HVJSONObject{}, "{}"},
      {HVJSONArray{}, "[]"},
      {0, "0"},
      {-2147483648LL, "-2147483648"},
      {9007199254740993LL, "9007199254740993"},  // integers made in code are printed exactly
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.10000000000000001"},
      {2.5, "2.5"},
      {5.0, "5"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {1e-7, "9.9999999999999995e-08"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {"", "\"\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xFF\xC3(\xE2\x80", "\"\xFF\xC3(\xE2\x80\""},  // invalid UTF-8 goes out as it is
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Keys in byte order: upper case before lower case before any high byte.
      {HVJSONObject{{"\xC3\xA9", 1}, {"a", 2}, {"B", 3}, {"", 4}},
       "{\"\": 4, \"B\": 3, \"a\": 2, \"\xC3\xA9\": 1}"},
      {HVJSONArray{HVJSONArray{}, HVJSONObject{{"k", nullptr}}, "s"}, R"([[], {"k": null}, "s"])"},
  };
  // Each dumped value must match its expected text exactly.
  for (const auto& c : cases) EXPECT_EQ(hv_json_dump(c.value), c.text);
}

TEST(HVJSONTest, DumpAppends) {
  std::string out = "prefix:";
  // This overload adds to the end of the string it is given instead of replacing its contents.
  hv_json_dump(HVJSONArray{1, "x"}, out);
  EXPECT_EQ(out, R"(prefix:[1, "x"])");
}

TEST(HVJSONTest, FloatsPrintLikePrintf17g) {
  // A fixed seed makes the values repeatable. Random bit patterns reach subnormals and extreme
  // exponents, and the integers divided by 1000 give ordinary decimals. Non-finite patterns are
  // dropped, because those dump as null.
  std::mt19937_64 rng(17);
  std::vector<double> values = {
      0.1, 1.0 / 3, 1e300, -1e-300, 5e-324,    1.7976931348623157e308, 123456789012.0,
      0.5, 100.0,   1e16,  1e17,    123.456e-5};
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng())) / 1000.0);
  }
  for (double d : values) {
    char want[64];
    // snprintf with %.17g gives the reference text for each value.
    snprintf(want, sizeof want, "%.17g", d);
    EXPECT_EQ(hv_json_dump(HVJSON(d)), want);
  }
}

TEST(HVJSONTest, ParseValues) {
  HVJSON v = Parse(R"( {"a": [1, -2, 3.5, "x", true, false, null, {}], "b": {"c": "d"}} )");
  ASSERT_TRUE(v.is_object());
  // Parsing and dumping back gives the same text here, since the keys are already in sorted order.
  EXPECT_EQ(hv_json_dump(v), R"({"a": [1, -2, 3.5, "x", true, false, null, {}], "b": {"c": "d"}})");
  EXPECT_EQ(Parse(" \t\r\n7 \n"), HVJSON(7));
  EXPECT_EQ(Parse("\"a\\/b\\u0041\\u00e9\\u4e2d\""), HVJSON("a/bA\xC3\xA9\xE4\xB8\xAD"));
}

TEST(HVJSONTest, IntegerTokensOfNineCharactersStayIntegers) {
  // Integer tokens of at most nine characters stay integers: "-12345678" is nine characters, while
  // "-123456789" and "1234567890" have ten and become floats. Any '.' or exponent also makes a
  // float, and "-0" stays an integer.
  struct Case {
    const char* text;
    bool integer;
  } cases[] = {
      {"123456789", true},   {"-12345678", true}, {"1234567890", false},
      {"-123456789", false}, {"0", true},         {"-0", true},
      {"1.0", false},        {"1e2", false},      {"2147483648", false},
  };
  // Every case must be exactly one of integer or float, never both and never neither.
  for (const auto& c : cases) {
    HVJSON v = Parse(c.text);
    EXPECT_EQ(v.is_number_integer(), c.integer) << c.text;
    EXPECT_EQ(v.is_number_float(), !c.integer) << c.text;
  }
  EXPECT_EQ(Parse("-12345678").get_ref<const HVJSON::number_integer_t&>(), -12345678);
  EXPECT_EQ(Parse("1234567890").get_ref<const HVJSON::number_float_t&>(), 1234567890.0);
  EXPECT_EQ(Parse("1e2").get_ref<const HVJSON::number_float_t&>(), 100.0);
  // Beyond the double range: read as the null that it would be written as.
  EXPECT_TRUE(Parse("1e999").is_null());
  // -1e999 overflows to null, and 1e-999 underflows to 0, which dumps as an integer-looking "0".
  EXPECT_EQ(hv_json_dump(Parse("[-1e999, 1e-999]")), "[null, 0]");
}

TEST(HVJSONTest, ParseKeepsInvalidUtf8ByteForByte) {
  const std::string bytes = "\xFF\xFE\xC3(\xE2\x82\xED\xA0\x80\xC0\xAF";
  // The bytes go through a parse and a dump unchanged, with no replacement characters.
  HVJSON v = Parse("[\"" + bytes + "\"]");
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0].get_ref<const std::string&>(), bytes);
  EXPECT_EQ(hv_json_dump(v), "[\"" + bytes + "\"]");
}

TEST(HVJSONTest, UnicodeEscapes) {
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},            // a surrogate pair joins
      {R"("\ud83d")", "\xED\xA0\xBD"},                      // a lone lead stays as its bytes
      {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},    // pair in the wrong order
      {R"("\ud83dx\ude00")", "\xED\xA0\xBDx\xED\xB8\x80"},  // broken by a plain character
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u2028")", "\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    HVJSON v = Parse(c.text);
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.get_ref<const std::string&>(), c.value) << c.text;
  }
}

TEST(HVJSONTest, LastDuplicateKeyWins) {
  // A repeated key replaces the earlier value, even when that value was an object; "b" is
  // untouched.
  HVJSON v = Parse(R"({"a": 1, "b": 2, "a": {"x": [1]}, "a": "last"})");
  EXPECT_EQ(hv_json_dump(v), R"({"a": "last", "b": 2})");
}

TEST(HVJSONTest, DepthLimit) {
  // Every value counts, scalars included; a value deeper than 200 fails.
  auto nested = [](int depth, const std::string& inner) {
    // Worked limits: 200 arrays around 1 parse, but 201 arrays around 1 fail. 201 empty arrays
    // parse, and 202 fail.
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct {
    int arrays;
    const char* inner;
    bool parses;
  } cases[] = {{201, "", true}, {202, "", false}, {200, "1", true}, {201, "1", false}};
  for (const auto& c : cases) {
    std::string err;
    HVJSON v = Parse(nested(c.arrays, c.inner), &err);
    EXPECT_EQ(v.is_array(), c.parses) << c.arrays << " arrays around '" << c.inner << "'";
    // A failed parse reports this exact message and returns a non-array (null) document.
    EXPECT_EQ(err, c.parses ? "" : "exceeded maximum nesting depth");
  }
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"k\":";
  // The same limit applies to objects: 200 objects around 1 or {} parse, while one more object
  // holding 1 pushes that 1 past the limit and fails.
  EXPECT_TRUE(Parse(objects + "1" + std::string(200, '}')).is_object());
  EXPECT_TRUE(Parse(objects + "{}" + std::string(200, '}')).is_object());
  EXPECT_TRUE(Parse(objects + "{\"k\":1}" + std::string(200, '}')).is_null());
  // Deep input far past the limit stops early instead of exhausting the stack.
  EXPECT_TRUE(Parse(std::string(1000000, '[')).is_null());
}

TEST(HVJSONTest, LogTextKeepsShapeAndLengthsOnly) {
  // Values under keys in the harmless list are shown whole, and a harmless key shows its whole
  // subtree, as "host" does. Any other string or number becomes its printed length: "hunter2"
  // gives <7>, 1234 gives <4> and 2.5 gives <3>. true, null, {} and [] always show as themselves.
  struct {
    const char* json;
    std::initializer_list<std::string_view> harmless;
    const char* shown;
  } cases[] = {
      {R"({"id": 7, "method": "login", "params": {"password": "hunter2", "pin": 1234}})",
       {"id", "method"},
       R"({"id": 7, "method": "login", "params": {"password": <7>, "pin": <4>}})"},
      {R"({"list": [{"name": "a", "token": "t0k3n"}, 2.5, true, null]})",
       {"name"},
       R"({"list": [{"name": "a", "token": <5>}, <3>, true, null]})"},
      {R"({"host": {"ip": "10.0.0.1"}, "x": {}})",
       {"host"},
       R"({"host": {"ip": "10.0.0.1"}, "x": {}})"},
      {R"("secret")", {}, "<6>"},
      {R"([])", {}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv_json_log_text(Parse(c.json), c.harmless), c.shown) << c.json;
  }
}

// The text after "got" quotes printable characters. An unprintable byte shows only its value as a
// signed char, so the first BOM byte reads as (-17) and a NUL as (0).
TEST(HVJSONTest, ErrorsGiveNullAndText) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"[1,]", "expected value, got ']' (93)"},
      {"[1 2]", "expected ',' in list, got '2' (50)"},
      {"[1", "unexpected end of input"},
      {"{\"a\" 1}", "expected ':' in object, got '1' (49)"},
      {"{\"a\": 1 \"b\": 2}", "expected ',' in object, got '\"' (34)"},
      {"{a: 1}", "expected '\"' in object, got 'a' (97)"},
      {"{\"a\": 1,}", "expected '\"' in object, got '}' (125)"},
      {"tru", "parse error: expected true, got tru"},
      {"nul!", "parse error: expected null, got nul!"},
      {"01", "leading 0s not permitted in numbers"},
      {"-", "invalid (0) in number"},
      {"-a", "invalid 'a' (97) in number"},
      {"1.", "at least one digit required in fractional part"},
      {"1e+", "at least one digit required in exponent"},
      {"\"abc", "unexpected end of input in string"},
      {"\"\\q\"", "invalid escape character 'q' (113)"},
      {"\"\\u12\"", "bad \\u escape: 12\""},
      {"\"\\u12g4\"", "bad \\u escape: 12g4"},
      {"\"a\x01\"", "unescaped (1) in string"},
      {"\"a\nb\"", "unescaped (10) in string"},
      {"1 2", "unexpected trailing '2' (50)"},
      {"{} x", "unexpected trailing 'x' (120)"},
      {std::string("1\0", 2), "unexpected trailing (0)"},
      {"\xEF\xBB\xBF{}", "expected value, got (-17)"},
      {"+1", "expected value, got '+' (43)"},
      {"NaN", "expected value, got 'N' (78)"},
  };
  // Starting from a non-null document and a "stale" error proves that a failed parse overwrites
  // both.
  for (const auto& c : cases) {
    HVJSON out = HVJSONArray{1};
    std::string err = "stale";
    EXPECT_FALSE(hv_json_parse_text(out, c.text, err)) << c.text;
    EXPECT_TRUE(out.is_null()) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
}

TEST(HVJSONTest, ParseEntryPoint) {
  HVJSON out = 5;
  std::string err = "stale";
  // A null text pointer gives "null input" and a null document; on success the call returns a
  // reference to out itself.
  EXPECT_TRUE(hv_json_parse(out, nullptr, err).is_null());
  EXPECT_EQ(err, "null input");
  EXPECT_EQ(&hv_json_parse(out, R"({"k": "v"})", err), &out);
  EXPECT_EQ(err, "");
  EXPECT_EQ(hv_json_get_str(out, "k"), "v");
  hv_json_parse(out, "[1,", err, 0);
  // A failed parse through this entry point also resets out to null and sets an error.
  EXPECT_TRUE(out.is_null());
  EXPECT_FALSE(err.empty());
}

TEST(HVJSONTest, GetStr) {
  // String values come back raw, containers as dumped text, and null or missing keys as the
  // default. Numbers come back without %.17g noise: 3.10 gives "3.1" and 1e22 gives all 23 digits,
  // while 1e-9 gives "0".
  HVJSON doc = Parse(R"({"s": "text", "three": 3, "f": 3.10, "t": true, "no": false,
      "arr": [1, {"b": 2, "a": "x"}], "obj": {"z": 1, "y": [true]}, "nul": null,
      "n5": 5, "n25": 2.5, "n125": 0.125, "neg": -0.5, "zero": 0, "big": 12345678901,
      "huge": 1e22, "tiny": 1e-9, "negzero": -0.0})");
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"s", "text"},
      {"three", "3"},
      {"f", "3.1"},
      {"t", "true"},
      {"no", "false"},
      {"arr", R"([1, {"a": "x", "b": 2}])"},
      {"obj", R"({"y": [true], "z": 1})"},
      {"nul", "dflt"},
      {"missing", "dflt"},
      {"n5", "5"},
      {"n25", "2.5"},
      {"n125", "0.125"},
      {"neg", "-0.5"},
      {"zero", "0"},
      {"big", "12345678901"},
      {"huge", "1" + std::string(22, '0')},
      {"tiny", "0"},
      {"negzero", "-0"},
  };
  // Each key is read with "dflt" as the default.
  for (const auto& c : cases) EXPECT_EQ(hv_json_get_str(doc, c.key, "dflt"), c.want) << c.key;
  // Integers made in code come out exactly, at any size.
  HVJSON made = HVJSONObject{{"i64", INT64_MIN}, {"u64", std::numeric_limits<uint64_t>::max()}};
  EXPECT_EQ(hv_json_get_str(made, "i64"), "-9223372036854775808");
  EXPECT_EQ(hv_json_get_str(made, "u64"), "18446744073709551615");
  // Not an object, or no key: the default.
  EXPECT_EQ(hv_json_get_str(HVJSONArray{1}, "0", "d"), "d");
  EXPECT_EQ(hv_json_get_str(HVJSON("s"), "s", "d"), "d");
  EXPECT_EQ(hv_json_get_str(doc, nullptr, "d"), "d");
}

TEST(HVJSONTest, GetInt) {
  // Strings are read with an optional 0x or 0X prefix. Leading zeros stay decimal ("010" gives
  // 10), leading spaces are skipped, and reading stops at the first junk character ("12abc" gives
  // 12). Floats truncate toward zero, false and true give 0 and 1, and null or containers give the
  // default.
  HVJSON doc = Parse(R"({"hex": "0x10", "HEX": "0X1f", "oct": "010", "bare0x": "0x",
      "letters": "abc", "f": 7.9, "negf": -7.9, "no": false, "yes": true, "arr": [1],
      "obj": {}, "nul": null, "allf": "0xFFFFFFFF", "dec": "268435455", "spaced": "  -12",
      "tail": "12abc", "oem": "0x0CC00101", "wide": 4294967297, "huge": 1e30,
      "neghuge": -1e30, "bigstr": "99999999999999999999", "n": 42})");
  struct Case {
    const char* key;
    int want;
  } cases[] = {
      {"hex", 16},
      {"HEX", 31},
      {"oct", 10},
      {"bare0x", 0},
      {"letters", 0},
      {"f", 7},
      {"negf", -7},
      {"no", 0},
      {"yes", 1},
      {"arr", -5},
      {"obj", -5},
      {"nul", -5},
      {"missing", -5},
      {"allf", -1},
      {"dec", 268435455},
      {"spaced", -12},
      {"tail", 12},
      {"oem", 0x0CC00101},
      {"n", 42},
      // Beyond the int range: 64 bits first, then the low 32 bits.
      {"wide", 1},
      {"huge", -1},
      {"neghuge", 0},
      {"bigstr", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hv_json_get_int(doc, c.key, -5), c.want) << c.key;
  HVJSON made = HVJSONObject{{"nan", std::nan("")}, {"u", std::numeric_limits<uint64_t>::max()}};
  // NaN gives 0, not the default. The uint64 maximum keeps its low 32 bits, which read as -1.
  EXPECT_EQ(hv_json_get_int(made, "nan", 9), 0);
  EXPECT_EQ(hv_json_get_int(made, "u", 9), -1);
  EXPECT_EQ(hv_json_get_int(HVJSON(3), "x", 9), 9);
}

TEST(HVJSONTest, GetKin) {
  // The int64 and uint getters read strings like the int getter, and -1 read as uint wraps to
  // 0xFFFFFFFF. The double getter parses "2.5". The bool getter accepts "true" or "1" strings and
  // any nonzero number, treats "false", "yes" and 0 as false, and falls back to the default for
  // missing, null or array values.
  HVJSON doc = Parse(R"({"big": 12345678901, "s64": "-9000000000", "hex": "0xFFFFFFFF",
      "neg": -1, "d": "2.5", "f": 0.25, "t": true, "ts": "true", "fs": "false", "one": "1",
      "zero": 0, "word": "yes", "obj": {"k": 1}, "arr": [1, 2], "nul": null})");
  EXPECT_EQ(hv_json_get_int64(doc, "big"), 12345678901LL);
  EXPECT_EQ(hv_json_get_int64(doc, "s64"), -9000000000LL);
  EXPECT_EQ(hv_json_get_int64(doc, "obj", 7), 7);
  EXPECT_EQ(hv_json_get_uint(doc, "hex"), 0xFFFFFFFFu);
  EXPECT_EQ(hv_json_get_uint(doc, "neg"), 0xFFFFFFFFu);
  EXPECT_EQ(hv_json_get_uint(doc, "nul", 3), 3u);
  EXPECT_EQ(hv_json_get_double(doc, "d"), 2.5);
  EXPECT_EQ(hv_json_get_double(doc, "f"), 0.25);
  EXPECT_EQ(hv_json_get_double(doc, "big"), 12345678901.0);
  EXPECT_EQ(hv_json_get_double(doc, "neg"), -1.0);
  EXPECT_EQ(hv_json_get_double(doc, "arr", 1.5), 1.5);
  EXPECT_TRUE(hv_json_get_bool(doc, "t"));
  EXPECT_TRUE(hv_json_get_bool(doc, "ts"));
  EXPECT_FALSE(hv_json_get_bool(doc, "fs", true));
  EXPECT_TRUE(hv_json_get_bool(doc, "one"));
  EXPECT_TRUE(hv_json_get_bool(doc, "f"));
  EXPECT_FALSE(hv_json_get_bool(doc, "zero", true));
  EXPECT_FALSE(hv_json_get_bool(doc, "word", true));
  EXPECT_TRUE(hv_json_get_bool(doc, "missing", true));
  EXPECT_TRUE(hv_json_get_bool(doc, "nul", true));
  EXPECT_TRUE(hv_json_get_bool(doc, "arr", true));

  EXPECT_EQ(hv_json_get_obj(doc, "obj").size(), 1u);
  // The object getter returns an empty object, never null, when the value is missing or not an
  // object; the array getter does the same with an empty array.
  EXPECT_TRUE(hv_json_get_obj(doc, "arr").is_object());
  EXPECT_TRUE(hv_json_get_obj(doc, "arr").empty());
  EXPECT_TRUE(hv_json_get_obj(doc, "missing").is_object());
  EXPECT_EQ(hv_json_get_arr(doc, "arr").size(), 2u);
  EXPECT_TRUE(hv_json_get_arr(doc, "obj").is_array());
  EXPECT_TRUE(hv_json_get_arr(HVJSON(nullptr), "x").empty());
  // find gives a pointer into the document, or nullptr when the key is missing.
  EXPECT_EQ(hv_json_find(doc, "missing"), nullptr);
  ASSERT_NE(hv_json_find(doc, "neg"), nullptr);
  EXPECT_EQ(*hv_json_find(doc, "neg"), HVJSON(-1));
}

// --- python3 as the peer for the dumped text -----------------------------------------------

std::string RandomText(std::mt19937& rng) {
  // The pieces mix characters that need escaping, control bytes and whole multi-byte UTF-8
  // characters, so every generated string still decodes as UTF-8 on the python side.
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  "0",
                                                  " ",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "\n",
                                                  "\r",
                                                  "\t",
                                                  "\b",
                                                  "\f",
                                                  std::string("\0", 1),
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\xC3\xA9",
                                                  "\xE4\xB8\xAD",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xC2\x85",
                                                  "key",
                                                  "\xEF\xBF\xBF",
                                                  "'",
                                                  "<",
                                                  "&"};
  std::string s;
  // Zero to seven pieces per string, so empty strings and empty keys occur.
  int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

HVJSON RandomDoc(std::mt19937& rng, int depth) {
  // From depth 4 on, only the five scalar kinds can be chosen, so nesting always stops.
  int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2: {
      // The INT64 limits and 9007199254740993 (2^53+1) check that integers print exactly, matching
      // python's exact integers.
      static const int64_t ints[] = {0,
                                     1,
                                     -1,
                                     123456789,
                                     -123456789,
                                     2147483647,
                                     -2147483648LL,
                                     9007199254740993LL,
                                     INT64_MIN,
                                     INT64_MAX};
      return ints[rng() % 10];
    }
    case 3:
      // Random values limited to the 32-bit range.
      return static_cast<int64_t>(static_cast<int32_t>(rng()));
    case 4:
      return RandomText(rng);
    case 5: {
      HVJSON arr = HVJSONArray{};
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
        arr.get_ptr<HVJSONArray*>()->push_back(RandomDoc(rng, depth + 1));
      }
      return arr;
    }
    default: {
      HVJSON obj = HVJSONObject{};
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
        (*obj.get_ptr<HVJSONObject*>())[RandomText(rng)] = RandomDoc(rng, depth + 1);
      }
      return obj;
    }
  }
}

TEST(HVJSONIntegration, DumpMatchesPythonSortedDumps) {
  std::mt19937 rng(11);
  std::string lines;
  std::vector<std::string> ours;
  for (int i = 0; i < 400; ++i) {
    ours.push_back(hv_json_dump(RandomDoc(rng, 0)));
    lines += ours.back() + "\n";
  }
  // mkstemp replaces the Xs and opens the file, returning -1 on failure.
  char path[] = "/tmp/hv_json_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // Every line ends in a newline, so the script drops the empty last piece after splitting. Raw
  // newlines inside strings are always escaped, so a line is never split in the middle. Python's
  // code point order for sort_keys equals byte order on valid UTF-8.
  const std::string script =
      "import sys, json\n"
      "data = open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]\n"
      "for line in data:\n"
      "    v = json.loads(line.decode('utf-8'))\n"
      "    s = json.dumps(v, sort_keys=True, separators=(', ', ': '), ensure_ascii=False)\n"
      "    sys.stdout.buffer.write(s.encode('utf-8') + b'\\n')\n";
  std::string out;
  EXPECT_EQ(hvtest::Run({"python3", "-c", script, path}, &out), 0);
  unlink(path);
  std::vector<std::string> theirs;
  // Splits python's output at each newline, dropping nothing but the final terminator.
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    theirs.push_back(out.substr(pos, nl - pos));
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]);
    std::string err;
    // Each dumped line must also parse back without error.
    Parse(ours[i], &err);
    EXPECT_EQ(err, "");
  }
}

}  // namespace
