#pragma once
// XML property lists: the files older versions left in the private folder ("auth.plist",
// "bookmarks.plist", "halvlink.plist"). Read with expat, which never loads a DTD; a document
// that declares an entity, nests deeper than kMaxDepth, is longer than kMaxBytes or is not a
// well-formed plist is refused whole. Written by us with the usual header.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runtime/hv_json.h"

class HVPlistValue {
 public:
  enum class Type { kString, kInteger, kReal, kBool, kDate, kData, kArray, kDict };
  using Array = std::vector<HVPlistValue>;
  using Dict = std::map<std::string, HVPlistValue>;
  // A date: whole seconds since 1970 in UTC (the XML form has no fractions).
  struct Date {
    int64_t seconds = 0;
    bool operator==(const Date&) const = default;
  };
  // Raw bytes of a <data> element.
  struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
  };

  HVPlistValue() : value_(std::string()) {}
  HVPlistValue(std::string text) : value_(std::move(text)) {}
  HVPlistValue(const char* text) : value_(std::string(text)) {}
  HVPlistValue(int64_t number) : value_(number) {}
  HVPlistValue(int number) : value_(static_cast<int64_t>(number)) {}
  HVPlistValue(double number) : value_(number) {}
  HVPlistValue(bool flag) : value_(flag) {}
  HVPlistValue(Date date) : value_(date) {}
  HVPlistValue(Data data) : value_(std::move(data)) {}
  HVPlistValue(Array array) : value_(std::move(array)) {}
  HVPlistValue(Dict dict) : value_(std::move(dict)) {}

  Type type() const { return static_cast<Type>(value_.index()); }
  // The value when it has that type, else null.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&value_);
  }
  bool operator==(const HVPlistValue&) const = default;

 private:
  // In the order of Type.
  std::variant<std::string, int64_t, double, bool, Date, Data, Array, Dict> value_;
};

inline constexpr size_t kHVPlistMaxBytes = 1u << 20;
inline constexpr int kHVPlistMaxDepth = 64;

// The value of a plist document; none (with the reason in *error when given) when it is refused.
std::optional<HVPlistValue> hv_plist_parse(std::string_view xml, std::string* error = nullptr);
// The document text of value; none when a text holds a character XML 1.0 cannot carry.
std::optional<std::string> hv_plist_serialize(const HVPlistValue& value);

// Reads a file of this user: opened without following a link, refused when another account
// owns it, when it is not a regular file or is over kHVPlistMaxBytes. None when refused,
// missing or not a plist.
std::optional<HVPlistValue> hv_plist_read_file(const std::string& path,
                                               std::string* error = nullptr);
// Replaces the file atomically (a 0600 temporary file beside it, synced, then renamed).
bool hv_plist_write_file(const std::string& path, const HVPlistValue& value);

// The JSON form: dates as seconds since 1970 (a number), data as a text of its bytes.
HVJSON hv_plist_to_json(const HVPlistValue& value);
// The plist form of JSON: integers that fit as <integer>, other numbers as <real>; null members
// and elements are left out (a plist has no null).
HVPlistValue hv_plist_from_json(const HVJSON& json);
