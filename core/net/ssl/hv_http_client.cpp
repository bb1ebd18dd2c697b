/*
 * An HTTP/1.1 client over one plain or TLS socket, plus helpers built on it. Open parses the URL
 * and connects. WriteRequest sends the head with "Connection: close". ReadResponse gathers the
 * status line and headers into a fixed buffer and keeps any body bytes that arrived with them as
 * pending. Read hands out those bytes before reading more from the socket, counting down
 * remaining. Request chains the first three; ReadBody, ReadBodyToFile, Fetch and Upload build on
 * it, with Fetch and Upload ending in Close, which resets the per-response state and drops the
 * socket. Only a 200 status counts as a successful response.
 */
#include "core/net/ssl/hv_http_client.h"

#include <event2/buffer.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/net/hv_http_headers.h"
#include "core/net/hv_net_addr.h"
#include "core/net/ssl/hv_net_socket_ssl.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_file.h"
#include "core/security/hv_crypto_algo.h"

// Sent as User-Agent in every request head that WriteRequest builds.
const char* const kHVHttpUserAgent =
    "Mozilla/5.0 (macOS; Macintosh; Intel Mac OS X; WQ) Halvaron/2.6.3";

namespace {

// Size of the stack pieces in which a body of unknown length, or one bound for a file, is read.
constexpr size_t kPiece = 16384;

// Numbers the exchanges in the logs: 1..65535, then 1 again.
uint16_t NextExchange() {
  // The compare-exchange loop makes the increment and the wrap one atomic step, so callers at the
  // same moment get different numbers and 0 is never returned: after 65535 comes 1.
  static std::atomic<uint16_t> counter{0};
  uint16_t old = counter.load();
  uint16_t next;
  do {
    next = old == 65535 ? 1 : static_cast<uint16_t>(old + 1);
  } while (!counter.compare_exchange_weak(old, next));
  return next;
}

// "Content-Length" in any case, blanks allowed before the ':'; the decimal value after it.
bool ParseContentLength(std::string_view line, uint64_t* value) {
  static constexpr std::string_view kName = "content-length";
  // The name is matched only as a prefix; the ':' check below turns away longer names such as
  // "Content-Lengthy".
  if (line.size() < kName.size() || strncasecmp(line.data(), kName.data(), kName.size()) != 0) {
    return false;
  }
  size_t i = kName.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != ':') return false;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  uint64_t v = 0;
  bool digits = false;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    digits = true;
    // An overflowing value saturates at UINT64_MAX instead of wrapping, and trailing text after
    // the digits is ignored: "12abc" reads as 12.
    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  if (!digits) return false;
  *value = v;
  return true;
}

}  // namespace

// A positive fd is adopted as an already connected plain TCP socket. Otherwise Open creates the
// socket, and fd 0 also counts as none.
HVHttpClient::HVHttpClient(int fd)
    : logger(HV_LOG_TAG_DEV, "[httpc]"),
      request(hv_http_request_new()),
      buffer(kHeadBuffer, kHeadBuffer) {
  if (fd > 0) socket = std::make_unique<HVNetSocketTCP>(fd, true, false);
}

HVHttpClient::~HVHttpClient() {
  Close();
  hv_http_request_free(request);
}

// Clears every per-response field and wipes the head buffer, so the next response starts from
// nothing. Afterward remaining is 0, so Read returns -1 until a new response is read.
void HVHttpClient::Close() {
  status = 0;
  pending = 0;
  content_length = 0;
  has_content_length = false;
  remaining = 0;
  if (buffer.Data() != nullptr) memset(buffer.Data(), 0, buffer.Capacity() + 1);
  socket.reset();
}

// Each call gets a fresh log prefix numbered by NextExchange.
bool HVHttpClient::Open(const char* url, const char* host) {
  logger.SetPrefix("[http:%04X]", NextExchange());
  // Credentials in the URL stay out of the log.
  const std::string shown = hv_http_url_for_log(url);
  logger.Trace("Opening url '%.80s...', Host:%s", shown.c_str(), host != nullptr ? host : "(null)");
  if (url == nullptr || request == nullptr) return false;
  hv_http_request_reset(request);
  hv_http_request_parse_url(request, url);
  // A socket that already exists, from the constructor's fd or an earlier Open without Close, is
  // reused. A new one is chosen by scheme, and any socket connects only when it is not yet valid.
  if (!socket) {
    // Any spelling of "https" gets TLS: a plain connection where TLS was asked for is never right.
    if (strcasecmp(request->scheme, "https") == 0) {
      socket = std::make_unique<HVNetSocketSSL>(host);
    } else {
      socket = std::make_unique<HVNetSocketTCP>(-1, true, false);
    }
  }
  status = 0;
  // A failed connect closes the client, leaving the socket null for the next Open.
  if (!socket->IsValid() && !socket->Open(request->host, request->port, 0)) {
    logger.Trace("Open url '%.80s...' failed: connection error", shown.c_str());
    Close();
    return false;
  }
  return true;
}

bool HVHttpClient::WriteRequest(const char* host, const char* method, size_t body_length,
                                const HVHttpHeaders* extra) {
  if (!socket || request == nullptr || method == nullptr) return false;
  // An empty or missing path becomes "*".
  const char* path = request->path != nullptr && request->path[0] != 0 ? request->path : "*";
  // The path goes into the request line as it is: a line break there would forge headers.
  if (strpbrk(path, "\r\n") != nullptr) return false;
  if (host == nullptr) host = request->host != nullptr ? request->host : "";

  // The flag given to hv_http_host_value is true only for a port that is set and differs from the
  // scheme's default. Port 8080 for http gives true; 443 for https gives false.
  const uint16_t default_port = strcasecmp(request->scheme, "https") == 0 ? 443 : 80;
  const std::string host_value = hv_http_host_value(
      host, request->port, request->port != 0 && request->port != default_port);
  HVHttpHeaders headers;
  if (headers.Set("Host", host_value.c_str()) == nullptr) return false;
  headers.Set("User-Agent", kHVHttpUserAgent);
  headers.Set("Accept", "*/*");
  // Only POST announces a form body and its length; any other method sends no Content-Length.
  if (strcmp(method, "POST") == 0) {
    headers.Set("Content-Type", "application/x-www-form-urlencoded");
    headers.SetFormat("Content-Length", "%ld", static_cast<long>(body_length));
  }
  headers.Set("Connection", "close");
  // Caller headers are merged after the defaults, for example Upload's multipart Content-Type.
  if (extra != nullptr) headers.Merge(*extra);

  evbuffer* head = evbuffer_new();
  if (head == nullptr) return false;
  evbuffer_add_printf(head, "%s %s HTTP/1.1\r\n", method, path);
  headers.Write(head);
  evbuffer_add(head, "\r\n", 2);
  const size_t len = evbuffer_get_length(head);
  logger.Trace("Sending request header: len=%ld", static_cast<long>(len));
  // The head is made contiguous and written with a single WriteAll; the evbuffer is freed whether
  // or not the write succeeds.
  const unsigned char* bytes = evbuffer_pullup(head, -1);
  const int sent = bytes != nullptr ? socket->WriteAll(bytes, static_cast<int>(len)) : -1;
  evbuffer_free(head);
  return sent > 0;
}

bool HVHttpClient::ReadResponse() {
  // Cleared first so that a failed read leaves no stale body bytes for Read to hand out.
  pending = 0;
  if (!socket) return false;
  if (buffer.Capacity() < kHeadBuffer) buffer.Resize(kHeadBuffer);
  memset(buffer.Data(), 0, buffer.Capacity() + 1);
  char* buf = buffer.Text();

  // A status line may arrive in pieces smaller than its first six bytes: read until they are in.
  size_t n = 0;
  int r = 0;
  while (n < 6) {
    r = socket->Read(buf + n, static_cast<int>(kHeadBuffer - n));
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  // Anything not starting with "HTTP/" is refused before the rest of the head is gathered.
  if (n < 6 || memcmp(buf, "HTTP/", 5) != 0) {
    logger.Trace("Read response failed: error response header length=%d, header=%.20s...",
                 static_cast<int>(n), buf);
    // A read that ran out of time (or failed) says why.
    if (r < 0) logger.Trace("Read response failed:%s", socket->LastError());
    return false;
  }
  // Reads until a blank line is in or the buffer is full. A head longer than kHeadBuffer is parsed
  // only as far as it arrived, and its last line is skipped if its '\n' did not arrive.
  while (std::string_view(buf + 5, n - 5).find("\r\n\r\n") == std::string_view::npos) {
    if (n >= kHeadBuffer) break;
    r = socket->Read(buf + n, static_cast<int>(kHeadBuffer - n));
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  // Heads of 15 bytes or fewer are refused, so "HTTP/1.1 200 \r\n", exactly 15 bytes, fails here.
  if (n <= 15) {
    logger.Trace("Read response failed: error response header length %d", static_cast<int>(n));
    return false;
  }
  std::string_view text(buf, n);
  // Only the status line is logged: cut at its first line break, or at 32 bytes when there is
  // none.
  size_t line_end = text.find('\r');
  if (line_end == std::string_view::npos) line_end = text.find('\n');
  if (line_end == std::string_view::npos) line_end = std::min<size_t>(n, 32);
  logger.Trace("Received response: %.*s", static_cast<int>(line_end), buf);

  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200. atoi reads at
  // most eight bytes and stops at the first non-digit. Any status other than 200 fails, and status
  // keeps the value for the caller.
  status = atoi(std::string(text.substr(blank + 1, 8)).c_str());
  if (status != 200) return false;

  // Header lines start after the status line's '\n', and each loses its trailing '\r'. The empty
  // line ends the head; the bytes after it are body already read and move to the front of the
  // buffer as pending.
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos) {
    size_t pos = lf + 1;
    for (;;) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string_view::npos) break;  // no complete line left
      std::string_view line = text.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      if (line.empty()) {
        pending = n - pos;
        logger.Trace("content data follows the empty chunk: data_len=%ld",
                     static_cast<long>(pending));
        memmove(buf, buf + pos, pending);
        // Zeroes the old bytes behind the moved body, so the buffer's text ends right after the
        // pending bytes.
        memset(buf + pending, 0, n - pending);
        break;
      }
      uint64_t value = 0;
      // A later Content-Length line replaces an earlier one.
      if (ParseContentLength(line, &value)) {
        content_length = value;
        has_content_length = true;
        logger.Trace("Fund response Content-Length: %ld", static_cast<long>(value));
      }
    }
  }
  // remaining bounds what Read will return: the announced length when it is 1 to kMaxBody,
  // otherwise kMaxBody. So a missing, zero or oversized length still limits the read.
  remaining = (content_length >= 1 && content_length <= kMaxBody) ? content_length : kMaxBody;
  return true;
}

// A body or a nonzero length makes the request a POST. with_socket runs with the live socket after
// the request is written and before the response is read. Any failure closes the client; on
// success, the head has been read and the body waits for Read or ReadBody.
bool HVHttpClient::Request(const char* url, const void* body, size_t length, const char* host,
                           const std::function<void(HVNetSocketBase*)>& with_socket) {
  if (!Open(url, host)) return false;
  // An empty host argument counts as absent, and the URL's host is used instead.
  const char* host_text = host != nullptr && host[0] != 0 ? host : request->host;
  const char* method = (body != nullptr || length != 0) ? "POST" : "GET";
  bool ok = WriteRequest(host_text, method, length, nullptr);
  if (ok && body != nullptr && length != 0) {
    ok = socket->WriteAll(body, static_cast<int>(length)) == static_cast<int>(length);
  }
  if (ok && with_socket) with_socket(socket.get());
  if (!ok || !ReadResponse()) {
    Close();
    return false;
  }
  return true;
}

// Returns up to n body bytes, never more than remaining or INT_MAX. Pending bytes come first, then
// at most one socket read fills the rest: with 100 pending and n of 300, it copies 100 and asks
// the socket for 200. With nothing left, it returns -1.
int HVHttpClient::Read(char* out, size_t n) {
  if (!socket || remaining == 0 || out == nullptr) return -1;
  const size_t want = std::min<uint64_t>({n, remaining, static_cast<uint64_t>(INT_MAX)});
  size_t k = std::min<uint64_t>(pending, want);
  if (k > 0) {
    char* buf = buffer.Text();
    memcpy(out, buf, k);
    // Unread pending bytes shift to the front so the next call takes them in order.
    memmove(buf, buf + k, pending - k);
    memset(buf + pending - k, 0, k);
    pending -= k;
  }
  size_t total = k;
  if (k < want) {
    int r = socket->Read(out + k, static_cast<int>(want - k));
    // At end of stream or on error the client closes. The bytes already copied from pending are
    // still returned; with none, the socket's own result is.
    if (r <= 0) {
      Close();
      return k != 0 ? static_cast<int>(k) : r;
    }
    total += static_cast<size_t>(r);
  }
  remaining -= total;
  return static_cast<int>(total);
}

bool HVHttpClient::ReadBody(HVByteBuffer& out) {
  if (has_content_length) {
    const uint64_t length = content_length;  // Read() clears it when the connection ends
    // A body longer than the cap could never be read whole: refuse it instead of cutting it.
    if (length > kMaxBody) return false;
    // The output is sized to the full length up front. On a short stream it keeps only what
    // arrived and reports failure.
    out.Resize(length);
    uint64_t got = 0;
    while (got < length) {
      int r = Read(out.Text() + got, static_cast<size_t>(length - got));
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    out.SetLength(got);
    return got == length;
  }
  // No length: the body ends with the connection.
  std::string body;
  char piece[kPiece];
  for (;;) {
    int r = Read(piece, sizeof(piece));
    if (r <= 0) break;
    body.append(piece, static_cast<size_t>(r));
  }
  // Without a length, reading stops at end of stream or after kMaxBody bytes, and the result
  // always counts as success.
  out.Assign(body.data(), body.size());
  return true;
}

bool HVHttpClient::ReadBodyToFile(const char* path) {
  // Read() closes the client at the end of the connection, which clears these: keep them.
  const bool has_length = has_content_length;
  const uint64_t length = content_length;
  if (has_length && length > kMaxBody) return false;
  // The body goes to a fresh file beside the target and replaces it only when it arrived whole:
  // nothing planted at the path meanwhile is written through, and a failure keeps the old file.
  HVFileReplacement file(path);
  if (!file.IsOpen()) return false;
  uint64_t got = 0;
  char piece[kPiece];
  for (;;) {
    size_t want = sizeof(piece);
    // With a length, each read asks for no more than is still missing, so bytes past the body are
    // never taken. A failed write leaves the file uncommitted.
    if (has_length) {
      if (got >= length) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, length - got));
    }
    int r = Read(piece, want);
    if (r <= 0) break;
    if (!file.Write(piece, static_cast<size_t>(r))) return false;
    got += static_cast<uint64_t>(r);
  }
  // A short body leaves the target untouched. Without a length, whatever arrived is committed.
  if (has_length && got != length) return false;
  return file.Commit();
}

bool HVHttpClient::Fetch(HVByteBuffer& out, const char* url, const void* body, size_t length,
                         const char* host) {
  if (!Request(url, body, length, host)) return false;
  bool ok;
  if (strncmp(out.CStr(), "file://", 7) == 0) {
    // The whole path: a cut one would remove and fill another file.
    const std::string path(out.CStr() + 7);
    ok = ReadBodyToFile(path.c_str());
  } else {
    ok = ReadBody(out);
  }
  Close();
  return ok;
}

bool HVHttpClient::FetchToFile(const char* path, const char* url, const void* body, size_t length,
                               const char* host) {
  if (path == nullptr || path[0] == '\0') return false;
  const std::string target = std::string("file://") + path;
  HVByteBuffer out;
  out.AssignString(target.c_str());
  return Fetch(out, url, body, length, host);
}

bool HVHttpClient::Upload(HVByteBuffer& out, const char* url,
                          std::map<std::string, std::string>& fields, const char* file_field,
                          const char* file_path) {
  // Without an existing file, the fields go as a url-encoded form in an ordinary POST. Every pair
  // ends with '&', the last one too: fields a=1 and b=2 give "a=1&b=2&".
  if (file_path == nullptr || file_path[0] == 0 || !HVFile::Exists(file_path)) {
    std::string form;
    HVByteBuffer enc;
    for (const auto& [name, value] : fields) {
      form += name + "=" + hv_url_encode(enc, value.c_str()) + "&";
    }
    bool ok = Request(url, form.data(), form.size(), nullptr) && ReadBody(out);
    Close();
    return ok;
  }
  if (!Open(url, nullptr)) return false;

  // The boundary ends in 16 hex digits from eight random bytes, so a field value is unlikely to
  // contain it.
  uint8_t rnd[8] = {};
  hv_random_bytes(rnd, sizeof(rnd));
  char boundary[64];
  snprintf(boundary, sizeof(boundary), "----WebKitFormBoundary%02X%02X%02X%02X%02X%02X%02X%02X",
           rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
  std::string head;
  for (const auto& [name, value] : fields) {
    head += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  head += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" +
          (file_field != nullptr ? file_field : "") + "\"; filename=\"" +
          HVFile::BaseName(file_path) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = std::string("\r\n--") + boundary + "--\r\n";
  // Content-Length is announced as head + file size + tail before the file is read, so exactly
  // file_size bytes must follow.
  const uint64_t file_size = HVFile::FileSize(file_path);

  HVHttpHeaders extra;
  extra.SetFormat("Content-Type", "multipart/form-data; boundary=%s", boundary);
  bool ok =
      WriteRequest(request->host, "POST", head.size() + file_size + tail.size(), &extra) &&
      socket->WriteAll(head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size());
  if (ok) {
    uint64_t sent = 0;
    HVFile::ReadChunks(file_path, [&](const void* data, size_t n) {
      if (data == nullptr || n == 0) return true;
      // Exactly the announced size goes out, even if the file grows meanwhile.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, file_size - sent));
      if (take > 0 && socket->WriteAll(data, static_cast<int>(take)) != static_cast<int>(take)) {
        ok = false;
        return false;
      }
      sent += take;
      return true;
    });
    // A file that shrank after its size was taken leaves sent short, and the upload fails instead
    // of sending a body shorter than announced.
    ok = ok && sent == file_size;
  }
  // The closing boundary goes out only after a complete file part, and only then is the response
  // read.
  ok = ok && socket->WriteAll(tail.data(), static_cast<int>(tail.size())) ==
                 static_cast<int>(tail.size());
  ok = ok && ReadResponse() && ReadBody(out);
  Close();
  return ok;
}

HVHttpClientWorker::HVHttpClientWorker(const char* url, const void* body, size_t length)
    : HVThread("HVHttpClientWorker", true), url(url != nullptr ? url : "") {
  if (body != nullptr && length > 0) this->body.Assign(body, length);
}

void HVHttpClientWorker::Run() {
  HVHttpClient client;
  // Only the request and the response head are handled: the body is not read, and the outcome is
  // not reported anywhere.
  client.Request(url.c_str(), body.Length() > 0 ? body.Data() : nullptr, body.Length(), nullptr);
}

// Empty text stands for any failure, so an error and an empty body look alike.
std::string hv_http_get_text(const char* url) {
  HVHttpClient client;
  if (!client.Request(url, nullptr, 0, nullptr)) return "";
  HVByteBuffer body;
  if (!client.ReadBody(body)) return "";
  return std::string(body.CStr(), body.Length());
}

// Starts the request on a worker thread and returns at once; no result comes back to the caller.
void hv_http_post_async(const char* url, const void* body, size_t length) {
  (new HVHttpClientWorker(url, body, length))->Begin();
}

// Sends a JSON-RPC 2.0 call as a POST and parses the reply. An announced length over 65535, a
// longer body or unparsable JSON leaves a fixed server-error object in reply and returns false.
bool hv_jsonrpc_call(const char* url, const char* method, const HVJSONObject& params,
                     HVJSON& reply) {
  HVJSONObject call;
  call["jsonrpc"] = "2.0";
  call["method"] = method != nullptr ? method : "";
  call["params"] = params;
  const std::string text = hv_json_dump(HVJSON(call));

  HVHttpClient client;
  // Without a Content-Length header, content_length is 0, so this check passes and the body's own
  // size is checked after reading.
  if (client.Request(url, text.data(), text.size(), nullptr) && client.content_length <= 65535) {
    HVByteBuffer body;
    if (client.ReadBody(body) && body.Length() <= 65535) {
      std::string error;
      hv_json_parse(reply, body.CStr(), error);
      if (error.empty()) return true;
    }
  }
  std::string error;
  hv_json_parse(reply, R"({"error":{"code":"-32000", "message":"Server error"}})", error);
  return false;
}
