// fuzz-link: hv_core_net
// Request lines, URLs, query strings, status lines, header blocks and upstream proxy replies.
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"
#include "core/net/hv_proxy_handshake.h"
#include "core/runtime/hv_byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The C-string readers below see only the bytes before the first zero, while the pointer-pair,
  // length-taking and buffer calls see all size bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);  // zero bytes cut C texts

  HV_HTTP_REQUEST* req = hv_http_request_new();
  hv_http_method_sniff(text.c_str());
  hv_http_request_parse_line(req, text.c_str(), 0);
  hv_http_request_parse_url(req, text.c_str());
  hv_http_url_for_log(text.c_str());
  hv_http_status_code(text.c_str(), text.c_str() + text.size());
  evbuffer* out = evbuffer_new();
  // The flag follows the input's length parity, so both settings get exercised across runs; out
  // gathers every reply written in this run and is freed only at the end.
  hv_http_proxy_reply(out, req, size % 2 == 0);
  hv_http_request_free(req);

  // The query parser gets its own zero-terminated char copy rather than text's buffer.
  std::vector<char> q(text.begin(), text.end());
  q.push_back('\0');
  HV_HTTP_QUERY query;
  hv_http_query_parse(&query, q.data());
  hv_http_query_get(&query, "a");

  HVHttpHeaders headers;
  headers.Parse(text.data(), size, true);
  headers.Parse(text.data(), size, false);
  // items[0] is used only after at least one header was parsed.
  if (headers.count > 0) headers.Set(headers.items[0].name, "v");
  headers.Remove("Host");
  HVByteBuffer serialized;
  headers.Serialize(serialized);
  headers.Write(out);

  // Proxy replies at every stage, fed whole.
  const char* urls[] = {"http://p:1", "socks4://p:1", "socks5://p:1", "socks5://u:pw@p:1"};
  for (const char* url : urls) {
    HV_HTTP_PROXY proxy;
    hv_http_proxy_parse(&proxy, url);
    // stage is this pass's own copy, so the reassignment below never leaks into the next starting
    // stage.
    for (int stage : {0, 2, 4, 8}) {
      evbuffer* in = evbuffer_new();
      evbuffer_add(in, data, size);
      while (evbuffer_get_length(in) > 0) {
        int r = hv_http_proxy_recv(in, evbuffer_get_length(in), &proxy, stage);
        if (r == HV_PROXY_MORE || r == HV_PROXY_FAILED) break;
        // A finished handshake restarts at stage 0 on whatever bytes remain; any other result
        // becomes the stage of the next call.
        stage = r == HV_PROXY_DONE ? 0 : r;
      }
      evbuffer_free(in);
    }
    // Each parsed proxy also builds an outgoing request, with the whole input as its text.
    hv_http_proxy_send(out, &proxy, 8, text.c_str(), 80);
  }
  evbuffer_free(out);
  return 0;
}
