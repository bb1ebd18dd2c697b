/*
 * Talks rtnetlink to the kernel through libmnl: HVNetlink turns link, address and route dumps into
 * plain structs and sends single changes, and HVNetlinkMonitor counts change notifications. Every
 * request goes through request(), which stamps a fresh sequence number, sends, then reads replies
 * until mnl_cb_run reports done, an ack or an error, checking each reply's sequence number and
 * port id. Dumps are built by dump(), which fills the family header through a callback and repeats
 * the whole dump, clearing the output first, when the kernel flags it as interrupted. Changes are
 * built by change(), which always asks for an ack so that success also ends the read loop. The
 * parsing helpers collect attributes into arrays by type and convert addresses to and from text,
 * with empty text meaning absent or malformed.
 */
#include "platform/netlink/hv_netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

constexpr size_t kBufferSize = 32768;
// A dump that changed under the kernel's feet is asked again this many times.
constexpr int kDumpTries = 3;

// Attributes of one message by type; types beyond max are ignored.
template <size_t N>
struct Attrs {
  // Indexed by attribute type; entries stay null for types the message lacks.
  const nlattr* at[N] = {};
  // Types at or past N answer null, so callers may look up any type without a range check.
  const nlattr* operator[](size_t type) const { return type < N ? at[type] : nullptr; }
};

// libmnl callback for each attribute: records it under its type, a later duplicate replacing an
// earlier one, and always continues the walk.
template <size_t N>
int CollectAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<Attrs<N>*>(data);
  const uint16_t type = mnl_attr_get_type(attr);
  if (type < N) attrs->at[type] = attr;
  return MNL_CB_OK;
}

// Walks the attributes that follow the family header of header bytes, e.g. sizeof(ifinfomsg) for a
// link message.
template <size_t N>
Attrs<N> ParseAttrs(const nlmsghdr* nlh, size_t header) {
  Attrs<N> attrs;
  mnl_attr_parse(nlh, static_cast<unsigned>(header), CollectAttr<N>, &attrs);
  return attrs;
}

// Same collection for the attributes nested inside one attribute, as IFLA_LINKINFO holds
// IFLA_INFO_KIND.
template <size_t N>
Attrs<N> ParseNested(const nlattr* nest) {
  Attrs<N> attrs;
  mnl_attr_parse_nested(nest, CollectAttr<N>, &attrs);
  return attrs;
}

// The address an attribute holds as text; "" when its length does not fit the family.
std::string AddressText(int family, const nlattr* attr) {
  if (attr == nullptr) return "";
  // Expected payload size: 4 bytes for IPv4, 16 for IPv6; any other family gives 0 and so empty
  // text.
  const size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || mnl_attr_get_payload_len(attr) != want) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, mnl_attr_get_payload(attr), text, sizeof(text)) == nullptr) return "";
  return text;
}

// Falls back to def when the attribute is absent or shorter than 4 bytes; ReadAddress uses this to
// prefer IFA_FLAGS over the 8-bit header flags.
uint32_t U32(const nlattr* attr, uint32_t def = 0) {
  if (attr == nullptr || mnl_attr_get_payload_len(attr) < 4) return def;
  return mnl_attr_get_u32(attr);
}

// Only a NUL-terminated string attribute is read; an absent or unterminated one yields empty text.
std::string Str(const nlattr* attr) {
  if (attr == nullptr || mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return "";
  return mnl_attr_get_str(attr);
}

// Puts the address text as an attribute; false when it is not an address of the family.
bool PutAddress(nlmsghdr* nlh, uint16_t type, int family, const std::string& text) {
  unsigned char bytes[16];
  // inet_pton answers 1 only for valid text of the family, so a name, an empty string or IPv6 text
  // in an IPv4 request all fail here.
  if (inet_pton(family, text.c_str(), bytes) != 1) return false;
  mnl_attr_put(nlh, type, family == AF_INET ? 4 : 16, bytes);
  return true;
}

// Other families are skipped when reading dumps and refused when building requests.
bool KnownFamily(int family) {
  return family == AF_INET || family == AF_INET6;
}

// Index and IFF flags come from the ifinfomsg header; name, MTU and kind stay empty or zero when
// the kernel omits their attributes.
HVNetlinkLink ReadLink(const nlmsghdr* nlh) {
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  const auto tb = ParseAttrs<IFLA_MAX + 1>(nlh, sizeof(*ifi));
  HVNetlinkLink link;
  link.index = ifi->ifi_index;
  link.flags = ifi->ifi_flags;
  link.name = Str(tb[IFLA_IFNAME]);
  link.mtu = U32(tb[IFLA_MTU]);
  // The kind sits inside the nested IFLA_LINKINFO attribute, which a device may lack.
  if (tb[IFLA_LINKINFO] != nullptr) {
    const auto info = ParseNested<IFLA_INFO_MAX + 1>(tb[IFLA_LINKINFO]);
    link.kind = Str(info[IFLA_INFO_KIND]);
  }
  return link;
}

// Address text is empty when the attribute is missing or of the wrong length; dumpAddresses drops
// such entries.
HVNetlinkAddress ReadAddress(const nlmsghdr* nlh) {
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  const auto tb = ParseAttrs<IFA_MAX + 1>(nlh, sizeof(*ifa));
  HVNetlinkAddress a;
  a.family = ifa->ifa_family;
  a.index = static_cast<int>(ifa->ifa_index);
  a.prefix = ifa->ifa_prefixlen;
  a.scope = ifa->ifa_scope;
  // IFA_FLAGS carries the full 32-bit flag set; without it only the 8-bit header flags are known.
  a.flags = U32(tb[IFA_FLAGS], ifa->ifa_flags);
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is our own address.
  a.address = AddressText(a.family, tb[IFA_LOCAL] != nullptr ? tb[IFA_LOCAL] : tb[IFA_ADDRESS]);
  return a;
}

// A missing gateway or preferred source stays empty; a missing output interface or priority stays
// 0.
HVNetlinkRoute ReadRoute(const nlmsghdr* nlh) {
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const auto tb = ParseAttrs<RTA_MAX + 1>(nlh, sizeof(*rtm));
  HVNetlinkRoute r;
  r.family = rtm->rtm_family;
  r.prefix = rtm->rtm_dst_len;
  r.protocol = rtm->rtm_protocol;
  r.scope = rtm->rtm_scope;
  r.type = rtm->rtm_type;
  // Tables above 255 fit only the 32-bit RTA_TABLE attribute, so it wins over the 8-bit header
  // field.
  r.table = U32(tb[RTA_TABLE], rtm->rtm_table);
  r.destination = AddressText(r.family, tb[RTA_DST]);
  if (r.destination.empty()) r.destination = r.family == AF_INET ? "0.0.0.0" : "::";
  r.gateway = AddressText(r.family, tb[RTA_GATEWAY]);
  r.prefsrc = AddressText(r.family, tb[RTA_PREFSRC]);
  r.oif = static_cast<int>(U32(tb[RTA_OIF]));
  r.priority = U32(tb[RTA_PRIORITY]);
  return r;
}

}  // namespace

// Carries the caller's handler through libmnl's void* data pointer; Run always answers MNL_CB_OK,
// so every message of a reply is handed on and only the done or ack message ends the read.
struct HVNetlink::Sink {
  std::function<void(const nlmsghdr*)> on_message;
  static int Run(const nlmsghdr* nlh, void* data) {
    static_cast<Sink*>(data)->on_message(nlh);
    return MNL_CB_OK;
  }
};

// On failure nl_ stays null and error_ keeps the errno (EIO when errno was 0), so each later call
// answers that value without touching the kernel.
HVNetlink::HVNetlink() {
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl_ == nullptr) {
    error_ = errno != 0 ? errno : EIO;
    return;
  }
  // The kernel answers at once; the bound keeps a broken socket from hanging the helper.
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Group 0 joins no multicast group, so this socket sees only replies to its own requests;
  // MNL_SOCKET_AUTOPID lets the kernel choose the port id.
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    error_ = errno != 0 ? errno : EIO;
    mnl_socket_close(nl_);
    nl_ = nullptr;
    return;
  }
  // Kept for mnl_cb_run, which checks each reply's port id against it.
  portid_ = mnl_socket_get_portid(nl_);
}

HVNetlink::~HVNetlink() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

// Returns 0 when mnl_cb_run answers MNL_CB_STOP (NLMSG_DONE or a zero ack), the errno libmnl set
// on MNL_CB_ERROR (EIO when none), or the errno of a failed send or receive.
int HVNetlink::request(void* message, Sink* sink) {
  if (nl_ == nullptr) return error_;
  auto* nlh = static_cast<nlmsghdr*>(message);
  // A new sequence number per request, so mnl_cb_run matches replies to this request and not to an
  // earlier one.
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno != 0 ? errno : EIO;
  char buf[kBufferSize];
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof(buf));
    if (n < 0) {
      // A signal during the wait repeats the read; the 5-second SO_RCVTIMEO instead ends it with
      // EAGAIN, which is returned.
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    // Cleared so an errno left by earlier calls is not taken as the reason of a failed run.
    errno = 0;
    // With a null sink, data messages are read and ignored, as change() needs only the ack.
    const int rc = mnl_cb_run(buf, static_cast<size_t>(n), nlh->nlmsg_seq, portid_,
                              sink != nullptr ? Sink::Run : nullptr, sink);
    if (rc == MNL_CB_ERROR) return errno != 0 ? errno : EIO;
    if (rc == MNL_CB_STOP) return 0;
  }
}

int HVNetlink::dump(uint16_t type, size_t header_size,
                    const std::function<void(void* header)>& fill,
                    const std::function<void()>& restart,
                    const std::function<void(const nlmsghdr*)>& on_message) {
  // rc starts at EINTR so the first attempt always runs; libmnl answers EINTR for a reply marked
  // NLM_F_DUMP_INTR, only that error starts another attempt, and after kDumpTries attempts EINTR
  // itself is returned.
  int rc = EINTR;
  for (int attempt = 0; attempt < kDumpTries && rc == EINTR; ++attempt) {
    // Each caller's restart clears its output vector, so entries from an interrupted attempt are
    // dropped rather than mixed with the next.
    restart();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // fill writes the family header reserved right after nlmsghdr; dump requests carry no
    // attributes.
    fill(mnl_nlmsg_put_extra_header(nlh, header_size));
    Sink sink{on_message};
    rc = request(nlh, &sink);
  }
  return rc;
}

// AF_UNSPEC asks for links of every family; only RTM_NEWLINK messages become entries.
int HVNetlink::dumpLinks(std::vector<HVNetlinkLink>* out) {
  return dump(
      RTM_GETLINK, sizeof(ifinfomsg),
      [](void* h) { static_cast<ifinfomsg*>(h)->ifi_family = AF_UNSPEC; }, [out] { out->clear(); },
      [out](const nlmsghdr* m) {
        if (m->nlmsg_type == RTM_NEWLINK) out->push_back(ReadLink(m));
      });
}

int HVNetlink::dumpAddresses(int family, std::vector<HVNetlinkAddress>* out) {
  return dump(
      RTM_GETADDR, sizeof(ifaddrmsg),
      [family](void* h) { static_cast<ifaddrmsg*>(h)->ifa_family = static_cast<uint8_t>(family); },
      [out] { out->clear(); },
      [out, family](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        HVNetlinkAddress a = ReadAddress(m);
        // Filtered again here: with AF_UNSPEC only IPv4 and IPv6 are kept, and an address whose
        // text could not be formed is dropped.
        if (KnownFamily(a.family) && (family == AF_UNSPEC || a.family == family) &&
            !a.address.empty()) {
          out->push_back(std::move(a));
        }
      });
}

int HVNetlink::dumpRoutes(int family, std::vector<HVNetlinkRoute>* out) {
  return dump(
      RTM_GETROUTE, sizeof(rtmsg),
      [family](void* h) {
        auto* rtm = static_cast<rtmsg*>(h);
        rtm->rtm_family = static_cast<uint8_t>(family);
        // Each reply's table is checked again below, so the result holds main-table routes
        // whatever the kernel sends.
        rtm->rtm_table = RT_TABLE_MAIN;
      },
      [out] { out->clear(); },
      [out, family](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        const auto* hdr = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        // Cloned routes are cache entries made by lookups, not configured routes, and are left
        // out.
        if ((hdr->rtm_flags & RTM_F_CLONED) != 0) return;
        HVNetlinkRoute r = ReadRoute(m);
        if (r.table == RT_TABLE_MAIN && KnownFamily(r.family) &&
            (family == AF_UNSPEC || r.family == family)) {
          out->push_back(std::move(r));
        }
      });
}

namespace {

// Fills a route request; false when an address does not fit the family.
bool PutRoute(nlmsghdr* nlh, const HVNetlinkRoute& route) {
  // A false answer at any step makes change() return EINVAL and nothing is sent, so a half-built
  // message does no harm.
  if (!KnownFamily(route.family)) return false;
  const int max_prefix = route.family == AF_INET ? 32 : 128;
  // Prefix 0 to 32 for IPv4, 0 to 128 for IPv6.
  if (route.prefix < 0 || route.prefix > max_prefix) return false;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(route.family);
  rtm->rtm_dst_len = static_cast<uint8_t>(route.prefix);
  rtm->rtm_protocol = route.protocol;
  rtm->rtm_scope = route.scope;
  rtm->rtm_type = route.type;
  // The header field has 8 bits: table 254 goes there directly, while table 1000 leaves
  // RT_TABLE_UNSPEC in the header and goes whole into RTA_TABLE.
  rtm->rtm_table =
      route.table < 256 ? static_cast<uint8_t>(route.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  if (route.table >= 256) mnl_attr_put_u32(nlh, RTA_TABLE, route.table);
  if (route.prefix > 0 || !route.destination.empty()) {
    const std::string& dst = route.destination.empty()
                                 ? (route.family == AF_INET ? "0.0.0.0" : "::")
                                 : route.destination;
    if (!PutAddress(nlh, RTA_DST, route.family, dst)) return false;
  }
  if (!route.gateway.empty() && !PutAddress(nlh, RTA_GATEWAY, route.family, route.gateway)) {
    return false;
  }
  if (!route.prefsrc.empty() && !PutAddress(nlh, RTA_PREFSRC, route.family, route.prefsrc)) {
    return false;
  }
  // A zero output interface or zero priority is not sent at all.
  if (route.oif > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.oif));
  if (route.priority > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, route.priority);
  return true;
}

}  // namespace

int HVNetlink::addRoute(const HVNetlinkRoute& route) {
  // NLM_F_EXCL turns an existing route with the same key into EEXIST instead of replacing it.
  return change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
                [&](nlmsghdr* nlh) { return PutRoute(nlh, route); });
}

int HVNetlink::deleteRoute(const HVNetlinkRoute& route) {
  // No create flags: the kernel removes the route that matches the given fields.
  return change(RTM_DELROUTE, 0, [&](nlmsghdr* nlh) { return PutRoute(nlh, route); });
}

namespace {

// Builds an address add or delete; false for an unknown family, a non-positive interface index, a
// prefix out of range or address text not of the family.
bool PutAddressMessage(nlmsghdr* nlh, const HVNetlinkAddress& a, bool adding) {
  if (!KnownFamily(a.family) || a.index <= 0) return false;
  if (a.prefix < 0 || a.prefix > (a.family == AF_INET ? 32 : 128)) return false;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(a.family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(a.prefix);
  // The header holds only the low 8 flag bits; on an add, flags above 0xFF are also sent whole in
  // IFA_FLAGS.
  ifa->ifa_flags = static_cast<uint8_t>(a.flags & 0xFF);
  ifa->ifa_scope = static_cast<uint8_t>(a.scope);
  ifa->ifa_index = static_cast<uint32_t>(a.index);
  // For IPv4, IFA_LOCAL and IFA_ADDRESS both get the address; IPv6 uses IFA_ADDRESS alone.
  if (a.family == AF_INET && !PutAddress(nlh, IFA_LOCAL, a.family, a.address)) return false;
  if (!PutAddress(nlh, IFA_ADDRESS, a.family, a.address)) return false;
  if (adding && a.flags > 0xFF) mnl_attr_put_u32(nlh, IFA_FLAGS, a.flags);
  if (adding && a.family == AF_INET6) {
    ifa_cacheinfo info{};
    // All-ones lifetimes are the infinite value, so the address does not expire.
    info.ifa_prefered = 0xFFFFFFFFu;
    info.ifa_valid = 0xFFFFFFFFu;
    mnl_attr_put(nlh, IFA_CACHEINFO, sizeof(info), &info);
  }
  return true;
}

}  // namespace

int HVNetlink::addAddress(const HVNetlinkAddress& address) {
  return change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL,
                [&](nlmsghdr* nlh) { return PutAddressMessage(nlh, address, true); });
}

int HVNetlink::deleteAddress(const HVNetlinkAddress& address) {
  return change(RTM_DELADDR, 0,
                [&](nlmsghdr* nlh) { return PutAddressMessage(nlh, address, false); });
}

int HVNetlink::setLinkUp(int index, bool up) {
  if (index <= 0) return EINVAL;
  return change(RTM_NEWLINK, 0, [&](nlmsghdr* nlh) {
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    ifi->ifi_flags = up ? IFF_UP : 0;
    // ifi_change limits the change to IFF_UP; the device's other flags stay as they are.
    ifi->ifi_change = IFF_UP;
    return true;
  });
}

int HVNetlink::setLinkMtu(int index, unsigned mtu) {
  // A zero MTU or a non-positive index is refused as EINVAL before any message is built.
  if (index <= 0 || mtu == 0) return EINVAL;
  return change(RTM_NEWLINK, 0, [&](nlmsghdr* nlh) {
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
    return true;
  });
}

int HVNetlink::change(uint16_t type, uint16_t flags, const std::function<bool(nlmsghdr*)>& fill) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  // NLM_F_ACK makes the kernel answer a success too, with a zero error message, which is what ends
  // request()'s read loop.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  if (!fill(nlh)) return EINVAL;
  return request(nlh, nullptr);
}

// Non-blocking, so drain() can read until the queue is empty instead of waiting.
HVNetlinkMonitor::HVNetlinkMonitor() {
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (nl_ == nullptr) {
    error_ = errno != 0 ? errno : EIO;
    return;
  }
  // Link changes plus address and route changes of IPv4 and IPv6.
  const unsigned groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) {
    error_ = errno != 0 ? errno : EIO;
    mnl_socket_close(nl_);
    nl_ = nullptr;
  }
}

HVNetlinkMonitor::~HVNetlinkMonitor() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

// -1 when the socket did not open; poll() ignores a negative descriptor.
int HVNetlinkMonitor::fd() const {
  return nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1;
}

// Answers 0 without a socket; otherwise reads batches until a read fails, which for this
// non-blocking socket is EAGAIN once the queue is empty.
int HVNetlinkMonitor::drain() {
  if (nl_ == nullptr) return 0;
  int changes = 0;
  char buf[kBufferSize];
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS means notifications were dropped because the receive queue overflowed; it counts
      // as one change so the caller rescans instead of trusting its picture.
      if (errno == ENOBUFS) {
        ++changes;
        continue;
      }
      break;
    }
    int left = static_cast<int>(n);
    // mnl_nlmsg_ok stops the walk at a truncated or malformed tail of the batch.
    for (const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      switch (nlh->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          ++changes;
          break;
        // Anything else, such as NLMSG_DONE or an error message, is not a change.
        default:
          break;
      }
    }
  }
  return changes;
}
