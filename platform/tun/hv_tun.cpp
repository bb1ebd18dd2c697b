#include "platform/tun/hv_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/runtime/hv_endian.h"

namespace {

constexpr uint16_t kProtoIPv4 = 0x0800;
constexpr uint16_t kProtoIPv6 = 0x86DD;
// Names beyond this many are not tried: something else is wrong by then.
constexpr int kMaxUnit = 255;

}  // namespace

int hv_tun_open(std::string* name) {
  for (int unit = 1; unit <= kMaxUnit; ++unit) {
    char want[IFNAMSIZ];
    snprintf(want, sizeof(want), "utun%d", unit);
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    // IFF_TUN_EXCL refuses a name that exists, so that a device of someone else is never joined.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_TUN_EXCL);
    memcpy(ifr.ifr_name, want, strlen(want));
    if (ioctl(fd, TUNSETIFF, &ifr) == 0) {
      if (name != nullptr) *name = ifr.ifr_name;
      return fd;
    }
    const int err = errno;
    close(fd);
    // EBUSY: a device of that name exists; EEXIST / EINVAL: another kind of interface has it.
    if (err != EBUSY && err != EEXIST && err != EINVAL) {
      errno = err;
      return -1;
    }
  }
  errno = ENFILE;
  return -1;
}

uint16_t hv_tun_proto_of_family(uint32_t family) {
  if (family == HV_UTUN_FAMILY_INET) return kProtoIPv4;
  if (family == HV_UTUN_FAMILY_INET6) return kProtoIPv6;
  return 0;
}

uint32_t hv_tun_family_of_proto(uint16_t proto) {
  if (proto == kProtoIPv4) return HV_UTUN_FAMILY_INET;
  if (proto == kProtoIPv6) return HV_UTUN_FAMILY_INET6;
  return 0;
}

void hv_tun_put_header(uint8_t header[HV_TUN_HEADER_SIZE], uint32_t family) {
  hv_be16_put(header, 0);
  hv_be16_put(header + 2, hv_tun_proto_of_family(family));
}

uint32_t hv_tun_header_family(const uint8_t header[HV_TUN_HEADER_SIZE]) {
  return hv_tun_family_of_proto(hv_be16_get(header + 2));
}
