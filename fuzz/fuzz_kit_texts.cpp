// fuzz-link: hv_client_kits
// The kits' text readers take gateway data: hex, Base64, URL escaping, the lenient integer
// read, masking and the IPv4 readers. Besides not crashing, the invariants below must hold.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_data_kit.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_string_kit.h"
#include "client/kits/hv_utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const HVData bytes = HVDataKit::dataWithHexString(text);
  if (bytes.size() != hv_utf8_to_utf16(text).size() / 2) abort();
  if (HVDataKit::dataWithHexString(HVDataKit::hexStringByDataGap(bytes, false)) != bytes) abort();

  if (hv_utf8_valid(text)) {
    // Whatever encodes must decode to itself.
    if (HVBase64Kit::decodeString(HVBase64Kit::encodeString(text)) != text) abort();
  }
  const std::optional<std::string> decoded = HVBase64Kit::decodeString(text);
  if (decoded && !hv_utf8_valid(*decoded)) abort();

  const std::optional<std::string> escaped = HVStringKit::escapeUrlPath(text);
  if (!escaped) abort();
  // An escaped text is stable: escaping it again changes nothing.
  if (HVStringKit::escapeUrlPath(*escaped) != *escaped) abort();

  HVJSON dict = HVJSON::object();
  dict["v"] = text;
  (void)HVDictionaryKit::dictionaryIntegerForKeyWithDefault(dict, "v", 443);
  (void)HVStringKit::maskStringLeadingTrailing(text, size % 7, size % 5);
  (void)HVStringKit::isNumericString(text);

  const uint32_t ip = HVIPKit::ipv4FromString(text);
  if (HVIPKit::validateIpAddress(text) == 0 && ip != 0) abort();
  const int length = HVIPKit::lengthFromMask(text);
  if (length < 0 || length > 32) abort();
  return 0;
}
