#pragma once
// The helper's tunnel device: a TUN interface utunN with the tunnel's IPv4 and IPv6 addresses
// and an MTU of 1400, published as the tunnel's network service; its packets read and written;
// once a second a check that the device still has addresses and the primary network did not
// change, that the tunnel's DNS servers stay in place and (every 3 s at most) that the routes
// are as published; and its teardown. Main thread only.
//
// Values are JSON like the rest of the helper: options and the bring-up result are objects, a
// null stands for none.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/netconfig/hvx_route_items.h"
#include "helper/provider/hvx_packet_list.h"
#include "helper/provider/hvx_tun_system.h"

class HVQueueHandle;
class HVXUTUNInterface;

class HVXUTUNInterfaceDelegate {
 public:
  virtual ~HVXUTUNInterfaceDelegate() = default;
  // The packets of one read, in order (their families as the device header named them).
  virtual void utunInterfaceHandleTunnelPackets(HVXUTUNInterface& device,
                                                const HVXPacketList& packets) = 0;
  // kEventDead: the device is gone or the system's primary network changed; the device is
  // already down.
  virtual void utunInterfaceHandleEvent(HVXUTUNInterface& device, int event) = 0;
};

class HVXUTUNInterface {
 public:
  static constexpr int kEventDead = 0;
  static constexpr unsigned kMTU = 1400;
  // One read chunk, and one outgoing header plus packet.
  static constexpr size_t kBufferSize = 2048;
  // The largest packet that fits the write buffer behind its header.
  static constexpr size_t kMaxPacket = kBufferSize - 4;
  // Packets handed over per readiness of the device, so that a flood cannot starve the loop.
  static constexpr size_t kMaxBatch = 256;

  explicit HVXUTUNInterface(std::shared_ptr<HVXTunSystem> system = HVXTunSystem::linuxSystem());
  // Closes the device without the service removal (the owner tears down with down()).
  ~HVXUTUNInterface();
  HVXUTUNInterface(const HVXUTUNInterface&) = delete;
  HVXUTUNInterface& operator=(const HVXUTUNInterface&) = delete;

  // The delegate is borrowed: its owner outlives the device or clears it.
  void setDelegate(HVXUTUNInterfaceDelegate* delegate) { delegate_ = delegate; }
  // Seconds since 1970 as the status tick reads them (tests move this clock, never the system's).
  void setWallClock(std::function<double()> clock) { wall_clock_ = std::move(clock); }

  // Tears down any earlier device, then makes a new one; false when it could not be made.
  bool up();
  // Assigns the options' "ipv4" and "ipv6", sets the MTU, sets the link up and publishes the
  // tunnel; the bring-up result, or none when no address could be assigned.
  std::optional<HVJSON> config(const HVJSON& options);
  // Reading and the status tick start.
  void startTunnelSource();
  // Everything goes: tick, reading, the device and its addresses, the published service and
  // the DNS additions, then clean(result). Safe in every state and more than once.
  void down(const HVJSON& result);
  // Takes away what a bring-up result names: the addresses "utun_ipv4" and "utun_ipv6" on its
  // "ifname" (only a utunN that is a TUN device), and the tunnel service with the DNS record of
  // "dns"."dns_global_appends". Nothing for a null or empty result.
  static void clean(const HVJSON& result, HVXTunSystem& system);

  // A device name is held and the system lists addresses for it.
  bool checkStatus();
  // The primary IPv4 and IPv6 services differ from those at configuration (logged).
  bool underlyingChanged();
  // Puts the tunnel's DNS servers back when one is missing from the primary service.
  void checkGrobalDNS();
  // The route watchdog: prunes physical routes added under a full tunnel and republishes the
  // routes when they were changed.
  void checkRoutesChanged();
  static bool findRouteInRoutes(const HVXRouteConfigRouteItem& route,
                                const std::vector<HVXRouteConfigRouteItem>& routes);
  // One pass of the 1-second tick.
  void statusTick();

  // Drains the device (at most kMaxBatch packets) and hands the packets to the delegate.
  void readPackets();
  // Writes each packet with its family's header; packets above kMaxPacket are dropped. Only
  // while reading runs.
  void writePacketsWithProtocols(const HVXPacketList& packets);

  bool ipconfig4(const std::string& address);
  bool ipconfig6(const std::string& address);
  bool setMTU();
  // "[info ][HVXUTUNInterface <method>]<step> failed: [errno]text" to the system log.
  static void dumpError(const char* method, const std::string& step, int error);

  // Reading pauses (the kernel queues, then drops) and resumes; resume reads at once.
  void suspend();
  void resume();
  // A blocking loop that only traces what it reads, then down(); for diagnosis.
  void readLoopSync();
  // Traces an IPv4 packet's addresses to the application log.
  static void dumpPacket(const uint8_t* packet, size_t length);
  // "network/mask" texts into one flat list: network, mask, network, mask, ...
  static std::vector<std::string> splitRouteItems(const std::vector<std::string>& items);

  const std::optional<std::string>& name() const { return name_; }
  int utunFD() const { return fd_; }
  bool running() const { return source_ != nullptr || suspended_; }
  bool suspended() const { return suspended_; }
  const std::string& globalPrimary() const { return global_primary_; }
  const HVJSON& globalDnsAlters() const { return global_dns_alters_; }
  const HVJSON& globalDnsCurrents() const { return global_dns_currents_; }
  double lastCheckTime() const { return last_check_time_; }
  const HVXRouteConfigInfo& routeConfigInfo() const { return route_config_info_; }
  uint64_t inetBlockType() const { return inet_block_type_; }
  HVXTunSystem& system() { return *system_; }

 private:
  // Stops reading and the tick; logs "UTUN closed" when reading was on.
  void cancelSources();
  void closeDevice();
  bool AddAddress(const char* method, int family, const std::string& address);

  std::shared_ptr<HVXTunSystem> system_;
  HVXUTUNInterfaceDelegate* delegate_ = nullptr;
  std::function<double()> wall_clock_;
  std::optional<std::string> name_;
  int fd_ = -1;
  std::unique_ptr<HVQueueHandle> source_;
  std::unique_ptr<HVQueueHandle> status_timer_;
  bool suspended_ = false;
  std::vector<uint8_t> read_data_ = std::vector<uint8_t>(kBufferSize);
  HVXPacketList batch_;  // one read's packets as frames; kept so its memory is reused
  std::string global_primary_;
  HVJSON global_dns_alters_;    // null when none
  HVJSON global_dns_currents_;  // null when none
  double last_check_time_ = 0;
  HVXRouteConfigInfo route_config_info_;
  bool is_processing_route_change_ = false;
  std::optional<std::vector<HVXRouteConfigRouteItem>> global_routes_;
  uint64_t inet_block_type_ = 0;
};
