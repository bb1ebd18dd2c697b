#pragma once
// A small synchronous HTTP/1.1 client: one exchange at a time on the caller's thread over a
// blocking TCP or TLS socket. Every request asks for "Connection: close", so a body ends with
// its Content-Length or with the connection; chunked coding is not decoded. Only status 200
// counts as success. The readable body is capped at 16 MiB.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_thread.h"

class HVHttpHeaders;

// The user agent of every outgoing HTTP request of the core.
extern const char* const kHVHttpUserAgent;

class HVHttpClient {
 public:
  static constexpr uint64_t kMaxBody = 16777216;
  static constexpr size_t kHeadBuffer = 4096;

  // fd > 0: a TCP socket that takes over that connected descriptor (and closes it).
  explicit HVHttpClient(int fd = -1);
  ~HVHttpClient();
  HVHttpClient(const HVHttpClient&) = delete;
  HVHttpClient& operator=(const HVHttpClient&) = delete;

  // One exchange (POST when a body pointer or a length is given, else GET); true when the
  // response status is 200. `host` replaces the URL's host in the Host header and is the TLS
  // server name. `with_socket` may stream more body bytes before the response is read.
  bool Request(const char* url, const void* body, size_t length, const char* host,
               const std::function<void(HVNetSocketBase*)>& with_socket = nullptr);
  // The next body bytes: buffered bytes first, then one socket read. -1 when nothing is left.
  int Read(char* out, size_t n);
  void Close();
  // Request, then the whole body into out (or, when out's text begins "file://", into that
  // file, which is replaced only by a body that arrived whole). False when the request fails or
  // the body is shorter than announced.
  bool Fetch(HVByteBuffer& out, const char* url, const void* body, size_t length, const char* host);
  bool FetchToFile(const char* path, const char* url, const void* body, size_t length,
                   const char* host);
  // multipart/form-data with the fields and a file; without a file, the fields form-encoded.
  // The reply body goes to out.
  bool Upload(HVByteBuffer& out, const char* url, std::map<std::string, std::string>& fields,
              const char* file_field, const char* file_path);

  // The steps of an exchange, callable in this order.
  bool Open(const char* url, const char* host);
  bool WriteRequest(const char* host, const char* method, size_t body_length,
                    const HVHttpHeaders* extra);
  bool ReadResponse();
  // The rest of the body into out: all Content-Length bytes (false when fewer arrive or it is
  // over the cap), or without a length everything until the connection ends.
  bool ReadBody(HVByteBuffer& out);

  HVLogger logger;
  HV_HTTP_REQUEST* request;
  std::unique_ptr<HVNetSocketBase> socket;
  int32_t status = 0;
  uint64_t content_length = 0;
  bool has_content_length = false;
  uint64_t remaining = 0;
  HVByteBuffer buffer;
  uint64_t pending = 0;

 private:
  bool ReadBodyToFile(const char* path);
};

// A background exchange whose result nobody waits for; deletes itself.
class HVHttpClientWorker : public HVThread {
 public:
  HVHttpClientWorker(const char* url, const void* body, size_t length);
  void Run() override;

  std::string url;
  HVByteBuffer body;
};

// GET into a string; empty on failure.
std::string hv_http_get_text(const char* url);
// Starts an HVHttpClientWorker and returns at once.
void hv_http_post_async(const char* url, const void* body, size_t length);
// POSTs {"jsonrpc": "2.0", "method", "params"} and parses the reply; on failure reply is
// {"error": {"code": "-32000", "message": "Server error"}} and the result false.
bool hv_jsonrpc_call(const char* url, const char* method, const HVJSONObject& params,
                     HVJSON& reply);
