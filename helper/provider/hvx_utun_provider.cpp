// The control link: the "utun_" commands, their replies and the ends of the program.
#include "helper/provider/hvx_utun_provider.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <utility>

#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_ip_kit.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/provider/hvx_core_port.h"
#include "helper/provider/hvx_inner_post.h"
#include "helper/provider/hvx_relay.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

constexpr const char* kBrokenReason = "Peer connection broken";

// An absent or non-string "utun_cmd" gives the empty text, which matches no command, so the
// request gets the default reply with an empty "utun_cmd".
std::string CommandOf(const HVJSON& request) {
  const HVJSON* v = hv_json_find(request, "utun_cmd");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A route text "network/mask" (the "/" after the first character) as network and mask; an
// IPv4 prefix length becomes its dotted mask (below 1: the empty text). None for other entries.
std::optional<std::pair<std::string, std::string>> RouteSplit(const HVJSON& entry, bool ipv6) {
  if (!entry.is_string()) return std::nullopt;
  const std::string& text = entry.get_ref<const std::string&>();
  const size_t slash = text.find('/');
  // An entry with no slash, or with the slash first (no network), is not usable: it is never
  // excluded, and as an include it is always kept.
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string mask = text.substr(slash + 1);
  if (!ipv6 && mask.find('.') == std::string::npos) {
    const int64_t length = HVDictionaryKit::integerValueOfString(mask);
    mask =
        length < 1 ? "" : HVIPKit::maskFromLength(static_cast<int>(std::min<int64_t>(length, 32)));
  }
  return std::make_pair(text.substr(0, slash), mask);
}

}  // namespace

std::shared_ptr<HVXUTUNProvider> HVXUTUNProvider::create(EndHook end,
                                                         std::shared_ptr<HVXTunSystem> system) {
  // The constructor is private, so make_shared cannot be used. The delegates and open checks are
  // set only once the shared_ptr owns the provider, because they need it, or a weak pointer to it.
  std::shared_ptr<HVXUTUNProvider> provider(new HVXUTUNProvider(std::move(end), std::move(system)));
  provider->peer_->setDelegate(provider);
  provider->vpn_stream_->setDelegate(provider);
  provider->peer_->setOpenCheck(provider->coreCheck());
  provider->vpn_stream_->setOpenCheck(provider->coreCheck());
  return provider;
}

HVXUTUNProvider::HVXUTUNProvider(EndHook end, std::shared_ptr<HVXTunSystem> system)
    : end_(std::move(end)),
      peer_(HVPairPeer::create()),
      utun_inf_(std::make_unique<HVXUTUNInterface>(std::move(system))),
      vpn_stream_(HVClientStream::create()),
      vpn_data_(HVX_RELAY_BUFFER_SIZE) {
  // The device takes a raw delegate pointer, so it is set here and cleared again in the
  // destructor.
  utun_inf_->setDelegate(this);
}

HVXUTUNProvider::~HVXUTUNProvider() {
  // The bring-up report is cancelled first, so that its completion cannot run on a provider that
  // is being destroyed. The device delegate is cleared next, so that teardown sends no events
  // back.
  report_.reset();
  utun_inf_->setDelegate(nullptr);
  peer_->abolish();
  vpn_stream_->setDelegate({});
  vpn_stream_->disconnect();
}

HVClientStream::OpenCheck HVXUTUNProvider::coreCheck() {
  std::weak_ptr<HVXUTUNProvider> weak = weak_from_this();
  return [weak](int fd) {
    auto self = weak.lock();
    return self != nullptr && self->coreLinkTrusted(fd);
  };
}

bool HVXUTUNProvider::coreLinkTrusted(int fd) {
  if (hvx_core_link_trusted(fd, getuid())) return true;
  core_refused_ = true;
  hvx_syslog("[info ][utun]the core port %lld is not the caller's own any more: not used",
             static_cast<long long>(proxy_port_));
  return false;
}

void HVXUTUNProvider::connectProxyPortPeerPort(int64_t proxy_port, int64_t peer_port) {
  proxy_port_ = proxy_port;
  peer_->joinPeerName(proxy_port, peer_port, std::string(kPeerName));
}

void HVXUTUNProvider::end(const std::string& reason) {
  // Several failure paths can reach this point; ended_ makes sure the hook runs at most once.
  if (ended_) return;
  ended_ = true;
  if (end_) end_(reason);
}

void HVXUTUNProvider::pairpeerHandleOpened(HVPairPeer&, int64_t port) {
  // A port of 1 or more means the link opened. Any lower value is taken as the link failing: the
  // device and the data channel close, and the program ends.
  if (ended_ || port >= 1) return;
  closeUTUNAndPeer(true);
  end(kBrokenReason);
}

void HVXUTUNProvider::reply(const HVJSON& message) {
  peer_->writeRequest(message);
}

void HVXUTUNProvider::pairpeerHandleRequest(HVPairPeer&, const HVJSON& request) {
  if (ended_) return;
  const std::string command = CommandOf(request);
  // "utun_errcode" starts as the text "0". The "utun_alive" branch overwrites it with a number
  // (nc_auth_status_ or -1), so the JSON type of this field depends on the path taken.
  HVJSON answer = {{"utun_cmd", command}, {"utun_errcode", "0"}, {"utun_errmsg", ""}};
  if (command == "utun_start") {
    startTunnel(request);
    return;
  }
  if (command == "utun_clean") {
    HVXUTUNInterface::clean(request, utun_inf_->system());
    end("Exit after clean");
    return;
  }
  // The device is checked only for the two commands that report on it.
  const bool live =
      (command == "utun_alive" || command == "utun_status") && utun_inf_->checkStatus();
  if (command == "utun_alive") {
    if (live) {
      answer["utun_errcode"] = nc_auth_status_;
    } else {
      answer["utun_errcode"] = -1;
      answer["utun_errmsg"] = "utun error";
    }
  } else if (command == "utun_status" && live) {
    // The reverse sense of "utun_alive": "1" says the device is up.
    answer["utun_errcode"] = "1";
    answer["utun_errmsg"] = "utun error";
  } else if (command == "utun_stop" || command == "utun_status") {
    closeUTUNAndPeer(false);
    reply(answer);
    std::weak_ptr<HVXUTUNProvider> weak = weak_from_this();
    HVDispatch::main()->postAfter(kStopDelay, [weak] {
      if (auto self = weak.lock(); self != nullptr && !self->ended_) self->peer_->disconnect();
    });
    return;
  }
  reply(answer);
}

void HVXUTUNProvider::closeUTUNAndPeer(bool with_peer) {
  report_.reset();
  // The held bring-up result lets down() remove the addresses, service and DNS record it names. It
  // is reset to the empty object, so a second call finds nothing to repeat.
  if (!ifconfig_.empty()) {
    utun_inf_->down(ifconfig_);
    ifconfig_ = HVJSON::object();
  } else if (utun_inf_->name()) {
    // A bring-up that failed half-way leaves a device without a result: it goes too.
    utun_inf_->down(nullptr);
  }
  // Queued outgoing bytes and a partly read frame are dropped, so nothing of this session reaches
  // the next one.
  vpn_out_.clear();
  vpn_stream_->disconnect();
  vpn_data_len_ = 0;
  if (!with_peer) return;
  // The closed link comes back through pairpeerHandleOpened and ends the program; a link that
  // was never up ends it here.
  peer_->disconnect();
  end(kBrokenReason);
}

void HVXUTUNProvider::utunInterfaceHandleEvent(HVXUTUNInterface&, int event) {
  // The device has already taken itself down. The held result is still passed to down() so that
  // clean removes what the result names.
  if (ended_ || event != HVXUTUNInterface::kEventDead) return;
  closeUTUNAndPeer(true);
}

void HVXUTUNProvider::writeNCAuthErrorCodeToPeer(int64_t code) {
  if (peer_ == nullptr) return;
  reply({{"utun_cmd", "utun_auth"}, {"utun_errcode", code}, {"utun_errmsg", ""}});
}

void HVXUTUNProvider::startTunnel(const HVJSON& request) {
  // Nothing of an earlier start may reach the device of this one.
  report_.reset();
  // This also covers an earlier start that made a device but never produced a result.
  if (!ifconfig_.empty() || utun_inf_->name()) {
    utun_inf_->down(ifconfig_.empty() ? HVJSON() : ifconfig_);
    ifconfig_ = HVJSON::object();
  }
  vpn_out_.clear();
  vpn_data_len_ = 0;
  // The handshake is sent only after the new data channel to the core port on loopback becomes
  // writable.
  state_ = kWaitWritable;
  // A non-object request is replaced by the empty object, so later key lookups find nothing.
  options_ = request.is_object() ? request : HVJSON::object();
  vpn_stream_->connectHostPort("127.0.0.1", proxy_port_);
}

std::unique_ptr<HVXInnerPost> HVXUTUNProvider::vpnExecuteCmdParamCompletion(
    const std::string& command, const HVJSON& param,
    std::function<void(const HVJSON&)> completion) {
  // Each inner post gets the same core-port check as the links, so a core port owned by another
  // account is refused there too.
  return HVXInnerPost::send(proxy_port_, command, param, std::move(completion), coreCheck());
}

void HVXUTUNProvider::removeIncludesWhichInExcludesWithOptions(HVJSON& options) {
  for (const bool ipv6 : {false, true}) {
    const char* includes_key = ipv6 ? "route_includes6" : "route_includes4";
    const char* excludes_key = ipv6 ? "route_excludes6" : "route_excludes4";
    const HVJSON* includes = hv_json_find(options, includes_key);
    const HVJSON* excludes = hv_json_find(options, excludes_key);
    if (includes == nullptr || excludes == nullptr || !includes->is_array() ||
        !excludes->is_array()) {
      continue;
    }
    // The map is keyed by network, so for a repeated network only the mask of the last exclude
    // counts.
    std::map<std::string, std::string> excluded;
    for (const HVJSON& entry : *excludes) {
      if (auto split = RouteSplit(entry, ipv6)) excluded[split->first] = split->second;
    }
    HVJSON kept = HVJSON::array();
    bool dropped = false;
    for (const HVJSON& entry : *includes) {
      const auto split = RouteSplit(entry, ipv6);
      const auto it = split ? excluded.find(split->first) : excluded.end();
      if (it != excluded.end() && it->second == split->second) {
        dropped = true;
        continue;
      }
      kept.push_back(entry);
    }
    // The options are rewritten only when an include was actually dropped.
    if (dropped) options[includes_key] = std::move(kept);
  }
}
