/*
 * Reads a reply's status and text message from a JSON object. The status stays 0 and the message
 * stays none when the pointer is null or does not point to an object.
 */
#include "client/kits/hv_rest_rsp.h"

#include "client/kits/hv_dictionary_kit.h"

HVRESTRsp::HVRESTRsp(const HVJSON* dictionary) : status_(0), message_(std::nullopt) {
  if (dictionary == nullptr || !dictionary->is_object()) return;
  status_ = HVDictionaryKit::dictionaryIntegerForKey(*dictionary, "status");
  const HVJSON* message = hv_json_find(*dictionary, "message");
  if (message != nullptr && message->is_string()) {
    message_ = message->get_ref<const HVJSON::string_t&>();
  }
}
