// The data channel: handshake, bring-up, the core's report and the packet relay.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_ip_kit.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/provider/hvx_relay.h"
#include "helper/provider/hvx_utun_provider.h"

namespace {

constexpr const char* kClass = "HVXUTUNProvider";

// The option's value when present, else def.
HVJSON ValueOr(const HVJSON& options, const char* key, const HVJSON& def) {
  const HVJSON* v = hv_json_find(options, key);
  return v != nullptr && !v->is_null() ? *v : def;
}

HVJSON TextOr(const HVJSON& object, const char* key) {
  const HVJSON* v = hv_json_find(object, key);
  return v != nullptr && v->is_string() ? *v : HVJSON("");
}

HVJSON ListOr(const HVJSON& object, const char* key) {
  const HVJSON* v = hv_json_find(object, key);
  return v != nullptr && v->is_array() ? *v : HVJSON::array();
}

// The body of "session_set_ncdata" for the options of a configured tunnel.
HVJSON NCData(const HVJSON& options) {
  HVJSON body = {{"vpn_host", ValueOr(options, "vpn_host", "")},
                 {"vpn_port", ValueOr(options, "vpn_port", "")},
                 {"filter_enable", "1"},
                 {"utun_ip", ValueOr(options, "ip", "")},
                 {"dns", ValueOr(options, "dns", HVJSON::array())},
                 {"utun_ipv4", ValueOr(options, "ipv4", "")},
                 {"utun_ipv6", ValueOr(options, "ipv6", "")},
                 {"oem_name", ValueOr(options, "oem_name", "")},
                 {"utun_proxy_nat", "0"},
                 {"dns_gateway", ValueOr(options, "dns_gateway", "0")}};
  if (options.contains("dns_gateway") &&
      HVDictionaryKit::dictionaryIntegerForKey(options, "dns_gateway") == 1) {
    body["match_domains"] = HVJSON::array();
  }
  return body;
}

}  // namespace

uint32_t HVXUTUNProvider::getInt32FromDataPosition(const uint8_t* data, size_t position) {
  return hvx_relay_get_int32(data, position);
}

void HVXUTUNProvider::clientStreamHandleEvent(HVClientStream&, int64_t event) {
  if (ended_) return;
  switch (event) {
    case HV_STREAM_EVENT_CLOSED:
      broken();
      break;
    case HV_STREAM_EVENT_OPENED:
      // Packets go out as they come: a small one must not wait for the ACK of the last.
      if (const int fd = vpn_stream_->getFD(); fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      }
      break;
    case HV_STREAM_EVENT_READABLE:
      if (state_ == kHandshake) {
        readHandshake();
      } else if (state_ == kRelaying) {
        readPackets();
      } else if (state_ == kConfigured) {
        // Packets may follow the reply before the core has our report; they wait in the
        // buffer rather than keep the loop spinning on a readable socket.
        readInto();
      }
      break;
    case HV_STREAM_EVENT_WRITABLE:
      if (state_ == kWaitWritable) {
        state_ = kHandshake;
        vpnHandshakePortIp(hv_json_get_str(options_, "vpn_host"),
                           HVDictionaryKit::dictionaryIntegerForKey(options_, "vpn_port"), "");
        break;
      }
      if (!vpn_out_.flush(*vpn_stream_)) break;  // the close event follows
      if (utun_inf_->suspended() && vpn_out_.pendingBytes() < kLowWater) utun_inf_->resume();
      break;
    default:
      break;
  }
}

void HVXUTUNProvider::broken() {
  hvx_syslog("[info ][%s %s]vpn connecton broken", kClass, "clientStreamHandleEvent");
  closeUTUNAndPeer(true);
}

void HVXUTUNProvider::vpnHandshakePortIp(const std::string& host, int64_t port,
                                         const std::string& ip) {
  vpn_data_len_ = 0;
  vpn_out_.write(*vpn_stream_, hvx_relay_handshake(host, port, ip));
}

bool HVXUTUNProvider::readInto() {
  if (vpn_data_len_ >= vpn_data_.size()) return true;
  const int64_t n = vpn_stream_->readMaxLength(vpn_data_.data() + vpn_data_len_,
                                               vpn_data_.size() - vpn_data_len_);
  if (n > 0) {
    vpn_data_len_ += static_cast<size_t>(n);
    return true;
  }
  // Nothing there yet is no end; the end and errors also arrive as the closed event.
  return n < 0 && errno == EAGAIN;
}

void HVXUTUNProvider::consume(size_t count) {
  memmove(vpn_data_.data(), vpn_data_.data() + count, vpn_data_len_ - count);
  vpn_data_len_ -= count;
}

void HVXUTUNProvider::readHandshake() {
  if (!readInto()) {
    broken();
    return;
  }
  const uint8_t* body = nullptr;
  size_t length = 0;
  const HVXRelayCut cut = hvx_relay_reply(vpn_data_.data(), vpn_data_len_, &body, &length);
  if (cut.broken) {
    broken();
    return;
  }
  if (cut.consumed == 0) return;
  // The reply is parsed before its bytes go; what followed it stays for the relay.
  const bool accepted = utunEstablishByData(body, length);
  if (ended_) return;
  if (!accepted) {
    closeUTUNAndPeer(true);
    return;
  }
  consume(cut.consumed);
}

bool HVXUTUNProvider::utunEstablishByData(const uint8_t* bytes, size_t length) {
  HVJSON reply;
  std::string error;
  if (!hv_json_parse_text(reply, std::string_view(reinterpret_cast<const char*>(bytes), length),
                          error) ||
      !reply.is_object()) {
    reply = HVJSON::object();
  }
  const int64_t code = HVDictionaryKit::dictionaryIntegerForKey(reply, "errcode");
  nc_auth_status_ = static_cast<uint64_t>(code);
  if (code != 0) {
    hvx_syslog("[info ][%s %s]vpn authorization failed: errcode=0x%08X %s", kClass,
               "utunEstablishByData", static_cast<unsigned>(code),
               hv_json_get_str(reply, "errmsg").c_str());
    writeNCAuthErrorCodeToPeer(code);
    return false;
  }
  const HVJSON& data = hv_json_get_obj(reply, "data");
  options_["ip"] = TextOr(data, "ip");
  options_["dns"] = ListOr(data, "dns");
  const std::string v4 = hv_json_get_str(data, "ipv4");
  if (HVIPKit::validateIpAddress(v4) == AF_INET) {
    options_["ipv4"] = v4;
    options_["route_includes4"] = ListOr(data, "route_includes4");
    options_["route_excludes4"] = ListOr(data, "route_excludes4");
  }
  const std::string v6 = hv_json_get_str(data, "ipv6");
  if (HVIPKit::validateIpAddress(v6) == AF_INET6) {
    options_["ipv6"] = v6;
    options_["route_includes6"] = ListOr(data, "route_includes6");
    options_["route_excludes6"] = ListOr(data, "route_excludes6");
  }
  removeIncludesWhichInExcludesWithOptions(options_);

  state_ = kBringingUp;
  std::optional<HVJSON> result;
  if (utun_inf_->up()) result = utun_inf_->config(options_);
  if (!result) {
    hvx_syslog("[info ][%s %s]start utun failed", kClass, "utunEstablishByData");
    return false;
  }
  state_ = kConfigured;
  ifconfig_ = *result;
  ifconfig_["ip"] = TextOr(options_, "ip");
  ifconfig_["utun_ipv4"] = TextOr(options_, "ipv4");
  ifconfig_["utun_ipv6"] = TextOr(options_, "ipv6");
  std::weak_ptr<HVXUTUNProvider> weak = weak_from_this();
  // The core's answer is not examined: a failed report still completes the bring-up.
  report_ =
      vpnExecuteCmdParamCompletion("session_set_ncdata", NCData(options_), [weak](const HVJSON&) {
        auto self = weak.lock();
        if (self == nullptr || self->ended_ || self->state_ != kConfigured) {
          return;
        }
        // A report that met another account's server ends the tunnel instead.
        if (self->core_refused_) {
          self->closeUTUNAndPeer(true);
          return;
        }
        self->finishBringUp();
      });
  return true;
}

void HVXUTUNProvider::finishBringUp() {
  report_.reset();
  state_ = kRelaying;
  utun_inf_->startTunnelSource();
  ifconfig_["utun_cmd"] = "utun_start";
  ifconfig_["utun_errcode"] = "0";
  reply(ifconfig_);
  // Frames that came with or after the reply go out now, not with the next read.
  if (!relayHeld()) broken();
}

void HVXUTUNProvider::readPackets() {
  if (!readInto()) return;  // the closed event follows
  if (!relayHeld()) broken();
}

bool HVXUTUNProvider::relayHeld() {
  HVXPacketList& packets = down_packets_;
  packets.clear();
  const HVXRelayCut cut = hvx_relay_cut(vpn_data_.data(), vpn_data_len_, packets);
  if (cut.consumed > 0) {
    utun_inf_->writePacketsWithProtocols(packets);
    consume(cut.consumed);
  }
  return !cut.broken;
}

void HVXUTUNProvider::utunInterfaceHandleTunnelPackets(HVXUTUNInterface& device,
                                                       const HVXPacketList& packets) {
  if (ended_ || state_ != kRelaying) return;
  // The batch holds its packets as frames already: one write for all of them, and what the
  // socket does not take waits for the writable event.
  if (!vpn_out_.write(*vpn_stream_, packets.frames(), packets.frameBytes())) return;
  if (vpn_out_.pendingBytes() > kHighWater) device.suspend();
}
