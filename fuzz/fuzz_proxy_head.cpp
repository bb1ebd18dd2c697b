// fuzz-link: hv_core_engine
// What a local proxy client sends first, read and rewritten on arbitrary bytes: the SOCKS5 user
// name and password and connect request, the reverse proxy's hex JSON, an HTTP request line
// with the head rewrite behind it, and the gateway frames of a proxied stream. Each reader works
// on a heap copy of exactly the input, so any read past what arrived is caught.
#include <event2/buffer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/engine/hub/hv_tap_proxy_head.h"
#include "core/engine/tunnel/hv_tap_gateway_frame.h"
#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"

namespace {

void Socks(const std::vector<uint8_t>& bytes) {
  HV_SOCKS5_AUTH auth;
  if (hv_tap_socks5_auth_parse(bytes.data(), bytes.size(), &auth) == HVSocksAuthParse::kComplete &&
      auth.user.size() + auth.pass.size() + 3 > bytes.size()) {
    __builtin_trap();
  }
  HV_SOCKS5_REQUEST request;
  if (hv_tap_socks5_request_parse(bytes.data(), bytes.size(), &request) ==
          HVSocks5Parse::kComplete &&
      std::find(request.host, request.host + sizeof(request.host), '\0') ==
          request.host + sizeof(request.host)) {
    __builtin_trap();
  }
}

// The request line up to the first CR LF, the rest as the buffered head and body.
void Http(const std::string& text) {
  const size_t eol = text.find("\r\n");
  if (eol == std::string::npos) return;
  const std::string line = text.substr(0, eol);
  char word[HV_HUB_HEAD_BYTES + 1] = {};
  std::memcpy(word, text.data(), std::min(text.size(), size_t(HV_HUB_HEAD_BYTES)));
  HV_HTTP_REQUEST* request = hv_http_request_new();
  if (hv_http_request_parse_line(request, line.c_str(), hv_http_method_sniff(word))) {
    evbuffer* input = evbuffer_new();
    evbuffer_add(input, text.data() + eol + 2, text.size() - eol - 2);
    HVHttpHeaders extra;
    HVJSON json;
    if (request->path != nullptr && std::strncmp(request->path, "/_proxy/", 8) == 0 &&
        hv_tap_reverse_proxy_json(request->path + 8, &json)) {
      for (const auto& [name, value] : json.items()) {
        if (!hv_tap_reverse_proxy_own_member(name)) extra.Set(name.c_str(), "v");
      }
    }
    HVHttpHeaders received;
    const size_t before = evbuffer_get_length(input);
    if (HVTapHubProxy::RewriteRequestHead(input, request, &extra, &received) ==
            HVHeadRewrite::kAmbiguousLength &&
        evbuffer_get_length(input) != before) {
      __builtin_trap();  // a refused head is left as it came
    }
    evbuffer_free(input);
  }
  hv_http_request_free(request);
}

void Frames(const std::vector<uint8_t>& bytes) {
  evbuffer* input = evbuffer_new();
  evbuffer_add(input, bytes.data(), bytes.size());
  HV_GATEWAY_FRAME_HEAD head;
  while (hv_tap_gateway_frame_peek(input, HV_TUNNEL_DATA_HEADER, &head) ==
         HVGatewayFrame::kComplete) {
    hv_tap_gateway_frame_result(input, 0);
    evbuffer_drain(input, HV_GATEWAY_FRAME_HEADER + head.body_len);
  }
  evbuffer_free(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  Socks(bytes);
  Http(std::string(reinterpret_cast<const char*>(data), size));
  Frames(bytes);
  return 0;
}
