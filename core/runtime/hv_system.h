#pragma once
// Process and system facts the lowest layers need: error texts, the wall clock, local time.
// The file and system helpers beside them extend this class.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct HV_LOCAL_TIME {
  uint16_t year;
  uint16_t month;  // 1..12
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;  // 0..999
};

class HVSystem {
 public:
  // " [%d]%s" with the number and strerror's text, in a thread-local 1 KiB buffer that the next
  // call on the same thread overwrites. 0 means the calling thread's current errno.
  static const char* ErrorText(int err);

  // Wall-clock milliseconds since the epoch; every core time-out is measured with it.
  static uint64_t NowMills();

  // Clears the record and fills it from the current wall clock in local time.
  static void LocalTime(HV_LOCAL_TIME* out);

  // Raises the soft descriptor limit to the hard one (every connection of the core costs
  // descriptors; nothing in the process uses select(), so a high limit is safe). False when it
  // could not be raised; the limits in force after the call go to *soft and *hard.
  static bool RaiseDescriptorLimit(uint64_t* soft, uint64_t* hard);
  // The soft descriptor limit the process started with, once RaiseDescriptorLimit changed it;
  // false while the limit in force is still the starting one. Child programs get it back: one
  // that uses select() fails on a descriptor above 1023, and some close every descriptor up to
  // the soft limit, which the hard one can put above a million.
  static bool StartingDescriptorLimit(uint64_t* soft);

  // ---- hardware and stubs ----

  // The machine hardware name the kernel reports (uname's "machine"), cut to the size.
  static char* OSRelease(char* buffer, size_t size);

  // Hardware addresses as "%02X-%02X-%02X-%02X-%02X-%02X". Without a local address: every
  // usable address of every interface, each followed by a zero byte (18 bytes each), as many as
  // fit whole; returns their number. With a local address (IPv4 or IPv6 socket address): the
  // one address of the interface holding it, and 1; 0 when no interface holds it. The buffer is
  // cleared first and never written past.
  static int GetMacAddresses(char* buffer, size_t size, const sockaddr* local = nullptr);
  // The hardware address of the interface carrying the socket's local address; "" when the
  // descriptor is not positive or nothing matches.
  static std::string GetSocketMac(int fd);

  // Stub: logs the request and a failure, runs nothing, returns 0.
  static int ExecuteProgram(const char* program, const char* arguments, const char* directory,
                            long wait_mills);
  // Stub: logs the formatted text and always leaves the output empty.
  static void ExpandEnvStr(char* out, size_t size, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // Settings stubs that keep nothing: writes give false, reads give the caller's default.
  static bool WriteSetting(const std::string& key, const std::string& value);
  static bool WriteSettingInt(const std::string& key, uint32_t value);
  static std::string ReadSetting(const std::string& key, const std::string& def);
  static int ReadSettingInt(const std::string& key, int def);
};
