#pragma once
// Shared pieces of the command tests: run a command through the interpreter and read its reply
// back as JSON.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_json.h"
#include "tests/support/hv_test_process.h"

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

// A local server program that listens on port 0 and prints "PORT <n>" first; stopped with the
// object.
class PortPeer {
 public:
  explicit PortPeer(const std::vector<std::string>& argv) {
    pid_ = Spawn(argv, &out_, Stderr::kInherit, nullptr, true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      const size_t at = text.find("PORT ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 5));
      }
    }
  }
  ~PortPeer() {
    Stop(pid_);
    if (out_ >= 0) close(out_);
  }
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

}  // namespace hvtest
