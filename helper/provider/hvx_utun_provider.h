#pragma once
// The helper's controller in tunnel mode. It holds two loopback connections to the client's
// core port: the control link, paired with the client's tunnel controller, over which the
// "utun_" commands and their replies travel as JSON messages; and the data channel ("PTUN"),
// over which the tunnel handshake and then the IP packets travel. On "utun_start" it makes the
// handshake, brings the tunnel device up, reports the tunnel to the core
// ("session_set_ncdata"), answers the client with the bring-up result and relays packets. It
// also decides every orderly end of the program, through the end hook. Main thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/broker/hv_client_stream.h"
#include "client/broker/hv_pair_peer.h"
#include "client/broker/hv_stream_out_queue.h"
#include "core/runtime/hv_json.h"
#include "helper/provider/hvx_inner_post.h"
#include "helper/provider/hvx_utun_interface.h"

class HVXUTUNProvider : public HVPairPeerDelegate,
                        public HVClientStreamDelegate,
                        public HVXUTUNInterfaceDelegate,
                        public std::enable_shared_from_this<HVXUTUNProvider> {
 public:
  // Data-channel states.
  enum State : uint64_t {
    kWaitWritable = 0,  // waiting for the data channel to take the handshake
    kHandshake = 1,     // handshake sent, waiting for its reply
    kBringingUp = 2,    // bringing the device up
    kConfigured = 3,    // device configured, "session_set_ncdata" in flight
    kRelaying = 4,      // relaying packets
  };
  // The name the control link joins under.
  static constexpr const char* kPeerName = "utun_control";
  // Out-bound bytes towards the core above which the device stops being read, and below which
  // it is read again.
  static constexpr size_t kHighWater = 1 << 20;
  static constexpr size_t kLowWater = 256 << 10;
  // Delay between the reply to "utun_stop" and the close of the control link.
  static constexpr std::chrono::milliseconds kStopDelay{50};

  // Called once with the reason of the end ("Peer connection broken", "Exit after clean"); the
  // program ends the process there. Nothing of the provider runs after it.
  using EndHook = std::function<void(const std::string& reason)>;

  static std::shared_ptr<HVXUTUNProvider> create(
      EndHook end, std::shared_ptr<HVXTunSystem> system = HVXTunSystem::linuxSystem());
  ~HVXUTUNProvider() override;

  // Joins the control link to 127.0.0.1 at the core port, paired with the client's port.
  void connectProxyPortPeerPort(int64_t proxy_port, int64_t peer_port);

  void pairpeerHandleOpened(HVPairPeer& peer, int64_t port) override;
  void pairpeerHandleRequest(HVPairPeer& peer, const HVJSON& request) override;
  void clientStreamHandleEvent(HVClientStream& stream, int64_t event) override;
  void utunInterfaceHandleTunnelPackets(HVXUTUNInterface& device,
                                        const HVXPacketList& packets) override;
  void utunInterfaceHandleEvent(HVXUTUNInterface& device, int event) override;

  // Sends the handshake request on the data channel.
  void vpnHandshakePortIp(const std::string& host, int64_t port, const std::string& ip);
  static uint32_t getInt32FromDataPosition(const uint8_t* data, size_t position);
  // Takes the handshake reply (JSON text) and brings the tunnel up; false ends the program.
  bool utunEstablishByData(const uint8_t* bytes, size_t length);
  // Tells the client of a refused handshake ("utun_auth").
  void writeNCAuthErrorCodeToPeer(int64_t code);
  // Leaves out the included routes that an excluded route names with the same mask.
  static void removeIncludesWhichInExcludesWithOptions(HVJSON& options);
  // POSTs a core command; completion gets the reply, or null. Destroying the handle cancels
  // it. Main thread.
  std::unique_ptr<HVXInnerPost> vpnExecuteCmdParamCompletion(
      const std::string& command, const HVJSON& param,
      std::function<void(const HVJSON&)> completion);
  // Takes the device down and closes the data channel, and with with_peer the control link
  // (which ends the program).
  void closeUTUNAndPeer(bool with_peer);

  int64_t proxyPort() const { return proxy_port_; }
  uint64_t state() const { return state_; }
  const HVJSON& options() const { return options_; }
  const HVJSON& ifconfig() const { return ifconfig_; }
  uint64_t ncAuthStatus() const { return nc_auth_status_; }
  size_t vpnDataLen() const { return vpn_data_len_; }
  HVXUTUNInterface& utunInf() { return *utun_inf_; }
  const std::shared_ptr<HVPairPeer>& peer() const { return peer_; }
  const std::shared_ptr<HVClientStream>& vpnStream() const { return vpn_stream_; }
  bool ended() const { return ended_; }
  // Whether a connection to the core port met a server of another account.
  bool coreRefused() const { return core_refused_; }

 private:
  HVXUTUNProvider(EndHook end, std::shared_ptr<HVXTunSystem> system);

  // Each connection to the core port must reach a server of the caller or of root before any
  // byte of ours goes out; one that does not is dropped, and the tunnel ends.
  bool coreLinkTrusted(int fd);
  // coreLinkTrusted for the link, the data channel and each inner post, while this lives.
  HVClientStream::OpenCheck coreCheck();
  void startTunnel(const HVJSON& request);
  void readHandshake();
  void readPackets();
  // Cuts and delivers the complete frames held; false when the channel is broken.
  bool relayHeld();
  void finishBringUp();
  void broken();
  void reply(const HVJSON& message);
  void end(const std::string& reason);
  // Reads what the data channel holds into the buffer; false when it is closed or failed.
  bool readInto();
  void consume(size_t count);

  EndHook end_;
  int64_t proxy_port_ = 0;
  std::shared_ptr<HVPairPeer> peer_;
  uint64_t state_ = kWaitWritable;
  HVJSON options_ = HVJSON::object();
  std::unique_ptr<HVXUTUNInterface> utun_inf_;
  std::shared_ptr<HVClientStream> vpn_stream_;
  HVStreamOutQueue vpn_out_;
  std::vector<uint8_t> vpn_data_;
  size_t vpn_data_len_ = 0;
  HVXPacketList down_packets_;  // the packets of one read from the core; its memory is reused
  uint64_t nc_auth_status_ = 0;
  HVJSON ifconfig_ = HVJSON::object();
  // The report of the bring-up in flight; a new start or the end cancels it.
  std::unique_ptr<HVXInnerPost> report_;
  bool ended_ = false;
  bool core_refused_ = false;
};
