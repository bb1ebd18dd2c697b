#pragma once
// An ordered list of HTTP header lines. Names keep their spelling, look-ups ignore case,
// duplicates keep their order.

#include <cstddef>
#include <cstdint>
#include <string>

struct evbuffer;
class HVByteBuffer;

struct HV_HTTP_HEADER_ITEM {
  char* name;   // owned
  char* value;  // owned
};

class HVHttpHeaders {
 public:
  HVHttpHeaders();
  ~HVHttpHeaders();
  HVHttpHeaders(const HVHttpHeaders&) = delete;
  HVHttpHeaders& operator=(const HVHttpHeaders&) = delete;

  // Replaces the list with every non-empty line of the text (a length of 0 reads up to the
  // terminating zero). With a status line, its code goes to `status` and the line is skipped.
  void Parse(const char* text, size_t length, bool with_status_line);
  // The whole list as "name: value\r\n" lines; replaces what the buffer held.
  void Serialize(HVByteBuffer& out) const;
  // Appends every item as "name: value\r\n".
  void Write(evbuffer* out) const;
  // Replaces the first item of that name or appends one; returns the stored value. A null
  // value only looks the name up. Names or values holding CR or LF are refused (null).
  const char* Set(const char* name, const char* value);
  // Set with a value formatted into at most 256 characters.
  const char* SetFormat(const char* name, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  HV_HTTP_HEADER_ITEM* Find(const char* name) const;
  // Set for every item of the other list, in its order.
  void Merge(const HVHttpHeaders& other);
  // Takes out the first item of that name.
  void Remove(const char* name);
  // "Host" with the port only where it is not the scheme's default; IPv6 in brackets.
  const char* SetHost(const char* scheme, const char* host, uint16_t port);

  int32_t status = 0;
  uint64_t capacity = 16;
  uint64_t count = 0;
  HV_HTTP_HEADER_ITEM* items = nullptr;  // capacity + 1 slots; slots beyond count are zero

 private:
  void Clear();
  bool Append(const char* name, size_t name_len, const char* value, size_t value_len);
};

// A "Host" value: the host (an IPv6 address in brackets), then ":port" when with_port.
std::string hv_http_host_value(const char* host, uint16_t port, bool with_port);
