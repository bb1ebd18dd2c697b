/*
 * Owns the tunnel's TUN device and what the tunnel publishes around it. up opens a new device
 * through the tunnel system. config gives it its IPv4 and IPv6 host addresses, brings the link up,
 * and publishes routes and DNS through the shell. startTunnelSource then watches the descriptor on
 * the main dispatch loop and hands each read batch to the delegate, while packets from the peer
 * arrive through writePacketsWithProtocols. suspend and resume drop and restore the read watch for
 * back-pressure while the device stays open. down undoes all of this, then takes back a record
 * passed in through clean.
 */
#include "helper/provider/hvx_utun_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/kits/hv_app_log.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_store.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/tun/hv_tun.h"

namespace {

constexpr const char* kClass = "HVXUTUNInterface";

double SystemWallClock() {
  using namespace std::chrono;
  // Seconds since the epoch as a double; this is the default for wall_clock_.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A list of options, or an empty array when it is missing or not a list.
HVJSON ListOr(const HVJSON& options, const char* key) {
  const HVJSON* v = hv_json_find(options, key);
  return v != nullptr && v->is_array() ? *v : HVJSON::array();
}

// The tunnel's interfaces are utunN with N from 1: nothing else is ever ours to change.
bool TunnelName(const std::string& name) {
  // "utun", "utun0", "utun01" and "utunx" are all refused, while "utun12" passes the digit check
  // and then the general name check.
  if (name.size() < 5 || name.compare(0, 4, "utun") != 0 || name[4] == '0') return false;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return hvx_valid_ifname(name);
}

// A record sent back by the client names the interface: it is taken back only when it is this
// account's own (another account's live tunnel may hold that name).
bool MayTakeBack(const std::string& ifname) {
  const std::shared_ptr<HVXStoreBackend> store = HVXStoreBackend::shared();
  // Without a store, nothing is taken back.
  if (store != nullptr && store->mayTakeBackLink(ifname)) return true;
  hvx_syslog("[info ][%s clean]'%s' is not this account's; left alone", kClass, ifname.c_str());
  return false;
}

// The removal options of the tunnel service with a DNS record (none: null).
HVJSON RemovalOptions(const HVJSON* record) {
  // With no record, the shell receives null options instead of a removal request.
  if (record == nullptr) return nullptr;
  return {{"cleanup", "1"}, {"dns_global_appends", *record}};
}

}  // namespace

HVXUTUNInterface::HVXUTUNInterface(std::shared_ptr<HVXTunSystem> system)
    : system_(std::move(system)), wall_clock_(SystemWallClock) {}

HVXUTUNInterface::~HVXUTUNInterface() {
  // The timer and the read watch go before the descriptor closes, so no callback of theirs runs on
  // a closed descriptor.
  status_timer_.reset();
  source_.reset();
  if (fd_ >= 0) close(fd_);
}

void HVXUTUNInterface::dumpError(const char* method, const std::string& step, int error) {
  hvx_syslog("[info ][%s %s]%s failed: [%d]%s", kClass, method, step.c_str(), error,
             strerror(error));
}

bool HVXUTUNInterface::up() {
  // Any earlier device is torn down first. With a null result, down skips clean.
  down(nullptr);
  std::string name;
  const int fd = system_->openDevice(&name);
  if (fd < 0) {
    // errno is read here, before down runs and can change it.
    dumpError("up", "open /dev/net/tun", errno);
    down(nullptr);
    return false;
  }
  fd_ = fd;
  name_ = name;
  return true;
}

bool HVXUTUNInterface::AddAddress(const char* method, int family, const std::string& address) {
  // An address of the wrong family gets EINVAL without a system call. After every address that is
  // added, the MTU is set again.
  const int rc = hvx_ip_family(address) == family
                     ? system_->addAddress(name_.value_or(""), family, address)
                     : EINVAL;
  if (rc != 0) {
    dumpError(method, address + " failed", rc);
    return false;
  }
  setMTU();
  return true;
}

bool HVXUTUNInterface::ipconfig4(const std::string& address) {
  return AddAddress("ipconfig4", AF_INET, address);
}

bool HVXUTUNInterface::ipconfig6(const std::string& address) {
  return AddAddress("ipconfig6", AF_INET6, address);
}

bool HVXUTUNInterface::setMTU() {
  const int rc = system_->setMtu(name_.value_or(""), kMTU);
  if (rc != 0) {
    dumpError("setMTU", "setMTU to 1400", rc);
    return false;
  }
  return true;
}

std::optional<HVJSON> HVXUTUNInterface::config(const HVJSON& options) {
  const std::string v4 = hv_json_get_string(options, "ipv4");
  const std::string v6 = hv_json_get_string(options, "ipv6");
  // A failed address is dropped and config goes on with the other. For example, if IPv4 succeeds
  // and IPv6 fails, a4 is set and a6 is "". Only when neither address is set does config fail.
  const std::string a4 = !v4.empty() && ipconfig4(v4) ? v4 : "";
  const std::string a6 = !v6.empty() && ipconfig6(v6) ? v6 : "";
  if (a4.empty() && a6.empty()) return std::nullopt;
  // Routes on a link that is down are refused, so the link comes up before the publication.
  if (const int rc = system_->setUp(name_.value_or("")); rc != 0)
    dumpError("config", "link up", rc);

  const HVJSON underlying = HVXUTUNShell::getUnderlying();
  route_config_info_.updateInfoOptionsIpaddr4Ipaddr6Underlying(options, a4, a6, underlying);
  const HVJSON alters = HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(name_.value_or(""), options,
                                                                        a4, a6, underlying);
  // An empty or non-object answer is kept as null, so down and the result both see that no DNS
  // record exists.
  global_dns_alters_ = alters.is_object() && !alters.empty() ? alters : HVJSON();
  if (!global_dns_alters_.is_null()) global_dns_currents_ = ListOr(options, "dns");
  HVXUTUNShell::flushDNS();

  const HVJSON& v4_record = hv_json_get_obj(underlying, "IPv4");
  const HVJSON& v6_record = hv_json_get_obj(underlying, "IPv6");
  HVJSON result = HVJSON::object();
  result["dns"] = {
      {"dns_global_appends", global_dns_alters_.is_null() ? HVJSON::array() : global_dns_alters_}};
  result["ifname"] = name_.value_or("");
  result["underlying_gateway"] = hv_json_get_string(v4_record, "gateway");
  result["underlying_gateway4"] = hv_json_get_string(v4_record, "gateway");
  result["underlying_gateway6"] = hv_json_get_string(v6_record, "gateway");
  result["route_excludes4"] = ListOr(options, "route_excludes4");
  result["route_excludes6"] = ListOr(options, "route_excludes6");
  global_primary_ =
      hv_json_get_string(v4_record, "serviceid") + hv_json_get_string(v6_record, "serviceid");
  return result;
}

void HVXUTUNInterface::startTunnelSource() {
  if (fd_ < 0) return;
  const int flags = fcntl(fd_, F_GETFL);
  // Non-blocking reads let readPackets stop at EAGAIN instead of stalling the main loop. A failure
  // here is only logged.
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    dumpError("startTunnelSource", "[HVXUTUNInterface:startTunnelSource] set non-blocking", errno);
  }
  suspended_ = false;
  // Both callbacks capture this, so cancelSources and the destructor must drop them before the
  // object goes away.
  source_ = HVDispatch::main()->watchFd(fd_, HV_FD_READ, [this](unsigned) { readPackets(); });
  global_routes_.reset();
  inet_block_type_ = 0;
  status_timer_ =
      HVDispatch::main()->addTimer(std::chrono::seconds(1), true, [this] { statusTick(); });
}

void HVXUTUNInterface::cancelSources() {
  status_timer_.reset();
  // The log line appears only when a watch or a suspension was actually ended, so repeated downs
  // stay quiet.
  if (source_ != nullptr || suspended_) {
    source_.reset();
    suspended_ = false;
    hvx_syslog("[info ][%s %s]UTUN closed", kClass, "startTunnelSource");
  }
}

void HVXUTUNInterface::closeDevice() {
  // Our addresses go while the device is still ours; the device itself dies with its
  // descriptor.
  if (name_) {
    // These are the addresses that config recorded in route_config_info_. They are removed while
    // the descriptor still keeps the device alive.
    if (!route_config_info_.ipaddr4.empty()) {
      system_->deleteAddress(*name_, AF_INET, route_config_info_.ipaddr4);
    }
    if (!route_config_info_.ipaddr6.empty()) {
      system_->deleteAddress(*name_, AF_INET6, route_config_info_.ipaddr6);
    }
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // With the name cleared, a later closeDevice removes no addresses.
  name_.reset();
}

void HVXUTUNInterface::down(const HVJSON& result) {
  // The read source ends here at once: nothing of this teardown runs again later, where it
  // could reach a device brought up in between.
  cancelSources();
  closeDevice();
  const bool has_record = global_dns_alters_.is_object() && !global_dns_alters_.empty();
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "", RemovalOptions(has_record ? &global_dns_alters_ : nullptr), "", "", nullptr);
  route_config_info_.updateInfoOptionsIpaddr4Ipaddr6Underlying(HVJSON::object(), "", "", nullptr);
  global_primary_.clear();
  global_dns_alters_ = nullptr;
  global_dns_currents_ = nullptr;
  // clean runs last and only for a result the caller passes in; down(nullptr) skips it.
  clean(result, *system_);
}

void HVXUTUNInterface::clean(const HVJSON& result, HVXTunSystem& system) {
  if (!result.is_object() || result.empty()) return;
  const std::string ifname = hv_json_get_string(result, "ifname");
  // A name that is not utunN keeps its addresses, but the DNS record below is still removed.
  if (!ifname.empty() && !TunnelName(ifname)) {
    hvx_syslog("[info ][%s clean]'%s' is no tunnel interface; left alone", kClass, ifname.c_str());
  } else if (!ifname.empty() && system.isTunLink(ifname) && MayTakeBack(ifname)) {
    for (const auto& [key, family] : {std::pair{"utun_ipv4", AF_INET}, {"utun_ipv6", AF_INET6}}) {
      const std::string address = hv_json_get_string(result, key);
      // Only a text that parses as the expected family is deleted, so an empty or malformed entry
      // is skipped.
      if (hvx_ip_family(address) == family) system.deleteAddress(ifname, family, address);
    }
  }
  const HVJSON* record = hv_json_find(hv_json_get_obj(result, "dns"), "dns_global_appends");
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("", RemovalOptions(record), "", "", nullptr);
}

void HVXUTUNInterface::readPackets() {
  if (fd_ < 0) return;
  // Each packet is read straight behind its frame head: its device header lands in the head's
  // second word, which commit() overwrites once the family is known.
  HVXPacketList& batch = batch_;
  batch.clear();
  bool broken = false;
  while (batch.size() < kMaxBatch) {
    // reserve gives the packet area, and stepping back by HV_TUN_HEADER_SIZE lets a single read of
    // kBufferSize bytes place the device header in front of the packet.
    uint8_t* header = batch.reserve(kBufferSize - HV_TUN_HEADER_SIZE) - HV_TUN_HEADER_SIZE;
    const ssize_t n = read(fd_, header, kBufferSize);
    if (n >= 5) {
      batch.commit(static_cast<size_t>(n) - HV_TUN_HEADER_SIZE, hv_tun_header_family(header));
      continue;
    }
    // A read too short to hold a packet ends the batch without counting as the device's end.
    if (n > 0) break;
    // EINTR is not the device's end: the next readiness reads on.
    broken = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    break;
  }
  // Packets already read are delivered before any teardown.
  if (!batch.empty() && delegate_ != nullptr) {
    delegate_->utunInterfaceHandleTunnelPackets(*this, batch);
  }
  // The device is torn down only while the read watch is live.
  if (broken && source_ != nullptr) {
    cancelSources();
    down(nullptr);
  }
}

void HVXUTUNInterface::writePacketsWithProtocols(const HVXPacketList& packets) {
  // With neither a live watch nor a suspension, the device is not running, and peer packets are
  // dropped.
  if (source_ == nullptr && !suspended_) return;
  for (size_t i = 0; i < packets.size(); ++i) {
    // Packets longer than kMaxPacket are skipped, while the rest of the batch goes out.
    if (packets.length(i) > kMaxPacket) continue;
    uint8_t header[HV_TUN_HEADER_SIZE];
    hv_tun_put_header(header, packets.family(i));
    iovec iov[2] = {{header, sizeof(header)},
                    {const_cast<uint8_t*>(packets.data(i)), packets.length(i)}};
    // A packet the kernel refuses is lost like any packet on a full link.
    (void)writev(fd_, iov, 2);
  }
}

void HVXUTUNInterface::suspend() {
  // Only a live watch can be suspended. suspended_ keeps writes to the device going while reads
  // stop.
  if (source_ == nullptr) return;
  source_.reset();
  suspended_ = true;
}

void HVXUTUNInterface::resume() {
  if (!suspended_ || fd_ < 0) return;
  suspended_ = false;
  source_ = HVDispatch::main()->watchFd(fd_, HV_FD_READ, [this](unsigned) { readPackets(); });
  // The device is read at once instead of waiting for the next readiness event.
  readPackets();
}

void HVXUTUNInterface::readLoopSync() {
  while (fd_ >= 0) {
    const ssize_t n = read(fd_, read_data_.data(), read_data_.size());
    // EINTR retries the read. A read no longer than the device header ends the loop, which then
    // tears everything down.
    if (n < 0 && errno == EINTR) continue;
    if (n <= static_cast<ssize_t>(HV_TUN_HEADER_SIZE)) break;
    dumpPacket(read_data_.data() + HV_TUN_HEADER_SIZE, static_cast<size_t>(n) - HV_TUN_HEADER_SIZE);
  }
  down(nullptr);
}

void HVXUTUNInterface::dumpPacket(const uint8_t* packet, size_t length) {
  // Only IPv4 packets with at least a 20-byte header are logged. Offsets 12 and 16 hold the source
  // and destination addresses, and offset 9 holds the protocol.
  if (packet == nullptr || length < 20 || (packet[0] >> 4) != 4) return;
  char src[INET_ADDRSTRLEN] = {};
  char dst[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, packet + 12, src, sizeof(src));
  inet_ntop(AF_INET, packet + 16, dst, sizeof(dst));
  HVLog(2, "[trace][%s dumpPacket]%s -> %s, protocol %u, %zu bytes", kClass, src, dst, packet[9],
        length);
}

std::vector<std::string> HVXUTUNInterface::splitRouteItems(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const size_t slash = item.find('/');
    if (slash == std::string::npos) continue;
    out.push_back(item.substr(0, slash));
    out.push_back(item.substr(slash + 1));
  }
  return out;
}
