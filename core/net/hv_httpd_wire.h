#pragma once
// The request side of the embedded HTTP server's wire format: the request line, header lines,
// the body's framing (Content-Length or chunked) and the reason phrases of replies. Functions
// over bytes only, so that each can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bounds of what a client may send: the whole head (request line and headers) and the body.
constexpr size_t kHVHttpdMaxHead = 65536;
constexpr uint64_t kHVHttpdMaxBody = 16777216;

// One request head as read so far.
struct HV_HTTPD_HEAD {
  int method = 0;                                            // evhttp_cmd_type of the request line
  std::string uri;                                           // as received
  int minor = 1;                                             // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  bool chunked = false;                                      // Transfer-Encoding: chunked
  bool has_length = false;                                   // Content-Length given
  uint64_t length = 0;                                       // its value
  bool keep_alive = true;        // the connection may carry another request after this one
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
};

// Each returns 0, or the status of the reply that refuses the request (the connection is then
// closed): 400 malformed, 413 body over the cap, 431 head over the cap, 501 a method or transfer
// coding we do not serve, 505 an HTTP version other than 1.0 and 1.1.

// The request line (without its line end).
int hv_httpd_request_line(std::string_view line, HV_HTTPD_HEAD& head);
// One header line (without its line end). Continuation lines and names with blanks are refused.
int hv_httpd_header_line(std::string_view line, HV_HTTPD_HEAD& head);
// After the empty line: the body's framing and the connection's fate. A repeated or malformed
// Content-Length, or one beside a transfer coding, is refused, since two readers of the same
// bytes could see two different requests.
int hv_httpd_finish_head(HV_HTTPD_HEAD& head, uint64_t max_body);

// Decodes a chunked body as its bytes arrive.
class HVHttpdChunked {
 public:
  // Consumes up to length bytes of data (*used says how many) and appends the decoded bytes to
  // body. 1 when the last chunk and its trailers are in, 0 when more bytes are needed, or 400 /
  // 413 as above.
  int Feed(const char* data, size_t length, size_t* used, std::string& body, uint64_t max_body);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  std::string line_;
  uint64_t left_ = 0;
};

// The standard reason phrase of a status ("Unknown Status" for one we do not know).
const char* hv_httpd_reason(int status);
