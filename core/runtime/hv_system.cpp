/*
 * Gives HVSystem its Linux pieces: the machine name from uname, MAC address texts gathered through
 * getifaddrs, and setting and program hooks. GetSocketMac takes a socket's local address from
 * getsockname and passes it to GetMacAddresses, which maps that address to an interface name and
 * formats that interface's link-layer bytes; without an address, every usable link-layer entry is
 * listed. The integer setting helpers build on ReadSetting and WriteSetting, which here return the
 * default and false; ExecuteProgram and ExpandEnvStr only log.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"

namespace {

constexpr size_t kHVMacTextSize = 18;  // 17 characters and a zero byte

// The deleter frees the interface list on every return path.
struct HVIfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Whether an interface entry holds exactly the local address (family and value).
bool hv_ifaddr_matches(const sockaddr* entry, const sockaddr* local) {
  if (entry == nullptr || entry->sa_family != local->sa_family) return false;
  if (local->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(entry)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(local)->sin_addr.s_addr;
  }
  if (local->sa_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(entry)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr, 16) == 0;
  }
  return false;
}

// The six hardware bytes of a link-layer entry; zeros for links without a six-byte address
// (tunnels, point-to-point links).
void hv_link_bytes(const sockaddr* entry, uint8_t out[6]) {
  memset(out, 0, 6);
  const auto* link = reinterpret_cast<const sockaddr_ll*>(entry);
  // Only six-byte hardware addresses are copied; any other length leaves zeros.
  if (link->sll_halen == 6) memcpy(out, link->sll_addr, 6);
}

// Virtual adapters of one vendor (72-00-01...) and empty addresses are not sent.
bool hv_mac_usable(const uint8_t mac[6]) {
  if (mac[0] == 0x72) return !(mac[1] == 0x00 && mac[2] == 0x01);
  // Otherwise, an address whose first five bytes are all zero is rejected; the sixth byte is not
  // examined.
  return (mac[0] | mac[1] | mac[2] | mac[3] | mac[4]) != 0;
}

void hv_mac_text(const uint8_t mac[6], char* out, size_t size) {
  // Two uppercase hex digits per byte joined by dashes: 17 characters.
  snprintf(out, size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
}

}  // namespace

char* HVSystem::OSRelease(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  struct utsname name;
  if (uname(&name) != 0) {
    buffer[0] = '\0';
    return buffer;
  }
  // snprintf cuts the text to size and always zero-terminates it.
  snprintf(buffer, size, "%s", name.machine);
  return buffer;
}

int HVSystem::GetMacAddresses(char* buffer, size_t size, const sockaddr* local) {
  if (buffer == nullptr || size == 0) return 0;
  // Texts are placed 18 bytes apart, each with its own terminator, so reading buffer as one string
  // gives only the first.
  memset(buffer, 0, size);
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return 0;
  std::unique_ptr<ifaddrs, HVIfAddrsDeleter> list(raw);

  const char* wanted = nullptr;
  if (local != nullptr) {
    for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || !hv_ifaddr_matches(it->ifa_addr, local)) continue;
      wanted = it->ifa_name;
      break;
    }
    // When an address is given but no interface holds it, nothing is written.
    if (wanted == nullptr || *wanted == '\0') return 0;
  }

  int count = 0;
  size_t pos = 0;
  for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    // Only AF_PACKET entries carry hardware bytes.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    uint8_t mac[6];
    hv_link_bytes(it->ifa_addr, mac);
    if (wanted != nullptr) {
      if (it->ifa_name == nullptr || strcmp(it->ifa_name, wanted) != 0) continue;
      if (size < kHVMacTextSize) return 0;  // the text would not fit whole
      // The matched interface is written even when hv_mac_usable would reject it.
      hv_mac_text(mac, buffer, size);
      return 1;
    }
    // Only whole texts are written: the buffer is never overrun and stays zero-terminated.
    if (pos + kHVMacTextSize > size) break;
    if (!hv_mac_usable(mac)) continue;
    hv_mac_text(mac, buffer + pos, kHVMacTextSize);
    pos += kHVMacTextSize;
    ++count;
  }
  return count;
}

std::string HVSystem::GetSocketMac(int fd) {
  // Descriptor 0 is treated as invalid, like negative ones.
  if (fd <= 0) return "";
  sockaddr_storage local;
  socklen_t length = sizeof(local);
  memset(&local, 0, sizeof(local));
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  char buffer[2048];
  if (GetMacAddresses(buffer, sizeof(buffer), reinterpret_cast<sockaddr*>(&local)) <= 0) return "";
  return buffer;
}

int HVSystem::ExecuteProgram(const char* program, const char* arguments, const char* directory,
                             long wait_mills) {
  // errno is captured before the logging calls can change it.
  const int err = errno;  // the caller's, before logging can change it
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[sys] Executing program: '%s %s' in '%s', wait=%ldms",
             program ? program : "", arguments ? arguments : "", directory ? directory : "",
             wait_mills);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[sys] Executing program '%s %s' failed: %s",
             program ? program : "", arguments ? arguments : "", ErrorText(err));
  return 0;
}

void HVSystem::ExpandEnvStr(char* out, size_t size, const char* format, ...) {
  char text[1024] = {};
  if (format != nullptr) {
    // Formatting with the arguments as given; a lone format without directives is itself.
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s: %s", hv_pretty_func_name(__PRETTY_FUNCTION__),
             text);
  if (out != nullptr && size > 0) memset(out, 0, size);
}

bool HVSystem::WriteSetting(const std::string&, const std::string&) {
  return false;
}

// 16 bytes hold the at most 10 digits of a uint32_t and the terminator.
bool HVSystem::WriteSettingInt(const std::string& key, uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%u", value);
  return WriteSetting(key, text);
}

std::string HVSystem::ReadSetting(const std::string&, const std::string& def) {
  return def;
}

int HVSystem::ReadSettingInt(const std::string& key, int def) {
  const std::string text = ReadSetting(key, "");
  // Only plain digits are accepted, so a sign or a blank gives def.
  if (!hv_str_is_digits(text.c_str())) return def;
  errno = 0;
  const long long value = strtoll(text.c_str(), nullptr, 10);
  // ERANGE catches texts too long for long long; the comparison catches values such as
  // "3000000000" that fit in long long but not in int.
  if (errno == ERANGE || value > INT_MAX) return def;  // too many digits for an int
  return static_cast<int>(value);
}
