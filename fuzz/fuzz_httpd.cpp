// fuzz-link: hv_core_net
// Requests as the embedded HTTP server reads them: the request line, header lines, the body's
// framing, and chunked bodies fed in pieces of every size the input asks for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/hv_httpd_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HV_HTTPD_HEAD head;
  bool first = true;
  int status = 0;
  // Lines end with LF, a CR before it is dropped; the empty line ends the head.
  while (status == 0) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      status = hv_httpd_request_line(line, head);
      first = false;
    } else if (line.empty()) {
      status = hv_httpd_finish_head(head, 4096);
      break;
    } else {
      status = hv_httpd_header_line(line, head);
    }
  }
  hv_httpd_reason(status);
  // The rest as a chunked body, in pieces whose sizes come from the first byte.
  const size_t step = size > 0 ? 1 + data[0] % 16 : 1;
  HVHttpdChunked chunked;
  std::string body;
  while (!text.empty()) {
    size_t used = 0;
    const size_t piece = text.size() < step ? text.size() : step;
    const int r = chunked.Feed(text.data(), piece, &used, body, 4096);
    if (r != 0 || used == 0) break;
    text.remove_prefix(used);
  }
  return 0;
}
