#pragma once
// Shared pieces of the command tests: run a command through the interpreter and read its reply
// back as JSON.

#include <gtest/gtest.h>

#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_json.h"

namespace hvtest {

struct CmdReply {
  int code = 0;
  std::string text;
  HVJSON json;

  std::string Str(const char* key) const { return hv_json_get_str(json, key); }
  bool Has(const char* key) const { return hv_json_find(json, key) != nullptr; }
  // The reply's keys other than the two codes.
  size_t OwnKeys() const {
    size_t n = json.is_object() ? json.size() : 0;
    if (Has("_errcode")) --n;
    if (Has("errcode")) --n;
    return n;
  }
};

inline std::string Base64(const std::string& bytes) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes.data(), bytes.size());
  return std::string(out.CStr(), out.Length());
}

inline std::string Unbase64(const std::string& text) {
  HVByteBuffer out;
  hv_base64_decode(out, text.c_str(), text.size());
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// Runs name with params (null: no parameter text) on the calling thread.
inline CmdReply RunCmd(const char* name, const char* params = nullptr) {
  CmdReply reply;
  reply.code = HVCmdParser::Execute(reply.text, name, params);
  std::string error;
  hv_json_parse_text(reply.json, reply.text, error);
  return reply;
}

inline CmdReply RunCmd(const char* name, const HVJSON& params) {
  const std::string text = hv_json_dump(params);
  return RunCmd(name, text.c_str());
}

}  // namespace hvtest
