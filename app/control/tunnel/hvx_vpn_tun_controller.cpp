/*
 * Keeps the process-wide wiring of the tunnel controller, the helper launcher and the user data
 * source, behind one mutex, and builds on it the static steps that need no instance. cleanup moves
 * to the pool and restores the system's DNS through the launcher. Then, when the privileged copy
 * is valid and the crash record exists, it posts the cleaner start to the main queue.
 * makeTunnelOptions reads the user data through the source and turns it into the "utun_start"
 * option object off the caller's thread. The base's instance operations only trace.
 */
#include "app/control/tunnel/hvx_vpn_tun_controller.h"

#include <sys/stat.h>

#include <mutex>

#include "app/control/session/hvx_halvar.h"
#include "app/control/tunnel/hvx_utun_controller.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "client/models/hv_user_data.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// One mutex guards both wiring globals. Each reader copies the value under it and uses the copy
// after the lock is released.
std::mutex g_wiring_mu;
std::shared_ptr<HVXHelperLauncher> g_launcher;    // guarded by g_wiring_mu
HVXVPNTunController::UserDataSource g_user_data;  // guarded by g_wiring_mu

void Trace(const char* method) {
  HVLog(2, "[trace][vpncli][HVXVPNTunController %s]", method);
}

// The user data's own address when it is one; else the gateway host's first IPv4 address.
std::string VpnIp(const HVUserData& userdata) {
  // A present, non-empty address that validateIpAddress accepts (any nonzero result) is used as it
  // is. Otherwise the gateway host is resolved, which may block.
  if (userdata.vpn_ip && !userdata.vpn_ip->empty() &&
      HVIPKit::validateIpAddress(userdata.vpn_ip) != 0) {
    return *userdata.vpn_ip;
  }
  return HVIPKit::ipv4FromLong(HVIPKit::ipv4FromHost(userdata.vpn_host));
}

}  // namespace

std::shared_ptr<HVXVPNTunController> HVXVPNTunController::sharedController() {
  // A function-local static, so it is made once, on the first call, and its initialisation is safe
  // across threads.
  static const std::shared_ptr<HVXVPNTunController> shared = HVXUTUNController::create();
  return shared;
}

void HVXVPNTunController::setLauncher(std::shared_ptr<HVXHelperLauncher> launcher) {
  std::lock_guard<std::mutex> lock(g_wiring_mu);
  g_launcher = std::move(launcher);
}

std::shared_ptr<HVXHelperLauncher> HVXVPNTunController::launcher() {
  std::lock_guard<std::mutex> lock(g_wiring_mu);
  return g_launcher;
}

void HVXVPNTunController::setUserDataSource(UserDataSource source) {
  std::lock_guard<std::mutex> lock(g_wiring_mu);
  g_user_data = std::move(source);
}

std::shared_ptr<const HVUserData> HVXVPNTunController::currentUserData() {
  UserDataSource source;
  {
    std::lock_guard<std::mutex> lock(g_wiring_mu);
    // The source is copied out and called only after the lock is released. A source that takes
    // time or touches the wiring therefore never runs under the mutex.
    source = g_user_data;
  }
  return source ? source() : nullptr;
}

std::string HVXVPNTunController::crashRecordPath() {
  return HVMiscKit::configPathFilename("halvlink.plist");
}

void HVXVPNTunController::checkSysDNSChangedByNCAndRestore() {
  std::shared_ptr<HVXHelperLauncher> helper = launcher();
  // Without a launcher set, neither the DNS restore nor the clean-up after it runs.
  if (helper == nullptr) return;
  // Only a copy identical to the shipped helper is run; the plain check installs nothing.
  if (!helper->ensureInstalled(false, false)) return;
  helper->hatch(false, {"restoresysdns"}, true);
}

void HVXVPNTunController::cleanup() {
  HVDispatch::async([] {
    checkSysDNSChangedByNCAndRestore();
    std::shared_ptr<HVXHelperLauncher> helper = launcher();
    // The clean-up helper needs the privileged copy to be valid already; with lay false, nothing
    // is installed here.
    if (helper == nullptr || !helper->ensureInstalled(true, false)) return;
    struct stat st {};
    // Only an existing crash record leads to the clean-up. lstat does not follow a link, so a link
    // itself counts as present.
    if (lstat(crashRecordPath().c_str(), &st) != 0) return;
    // The cleaner is started from the main queue, not from the pool thread this check runs on.
    HVDispatch::main()->post([] { HVXUTUNController::startCleaner(); });
  });
}

std::optional<HVJSON> HVXVPNTunController::tunnelOptionsForUserData(const HVUserData& userdata) {
  bool tunnel = false;
  bool proxy = false;
  // Any service of access 1 asks for the tunnel, and any of access 0 turns proxy_enabled on.
  // Accesses {0, 1} give options with "YES"; {0} alone gives none.
  for (const auto& service : userdata.services) {
    if (service == nullptr) continue;
    if (service->access == 1) tunnel = true;
    if (service->access == 0) proxy = true;
  }
  if (!tunnel) return std::nullopt;
  HVJSONArray dns;
  for (const std::string& server : HVIPKit::systemResolvers()) dns.push_back(server);
  HVJSONObject options;
  options["vpn_ip"] = VpnIp(userdata);
  options["vpn_host"] = userdata.vpn_host;
  // The port goes as a decimal string, so 443 becomes "443".
  options["vpn_port"] = std::to_string(userdata.vpn_port);
  options["vpn_username"] = userdata.username;
  options["matchDomains"] = HVJSONArray{""};
  options["matchDomainsNoSearch"] = "0";
  options["proxy_enabled"] = proxy ? "YES" : "NO";
  options["system_dns"] = dns;
  options["dns_global_enable"] = "1";
  options["oem_name"] = kHVXOEMName;
  options["route_includes"] = HVJSONArray();
  options["route_excludes"] = HVJSONArray();
  return HVJSON(options);
}

void HVXVPNTunController::makeTunnelOptions(const OptionsCompletion& completion) {
  std::shared_ptr<const HVUserData> userdata = currentUserData();
  bool tunnel = false;
  if (userdata != nullptr) {
    for (const auto& service : userdata->services) {
      // The access check runs on the caller's thread, so a session without a tunnel service gets
      // its empty answer at once, before any name is resolved.
      if (service != nullptr && service->access == 1) tunnel = true;
    }
  }
  if (!tunnel) {
    HVLog(2, "[trace][vpncli][HVXVPNTunController makeTunnelOptions:]hasn't any NC Services.");
    if (completion) completion(std::nullopt);
    return;
  }
  // Resolving the gateway's name blocks.
  HVDispatch::async([userdata, completion] {
    std::optional<HVJSON> options = tunnelOptionsForUserData(*userdata);
    if (completion) completion(options);
  });
}

// The base's instance operations only trace the call and return an empty, zero or false value.
std::string HVXVPNTunController::ipAddress() const {
  Trace("ipAddress");
  return "";
}

std::string HVXVPNTunController::ifName() const {
  Trace("ifName");
  return "";
}

int64_t HVXVPNTunController::tunStatus() const {
  Trace("tunStatus");
  return 0;
}

bool HVXVPNTunController::connected() const {
  Trace("connected");
  return false;
}

void HVXVPNTunController::startTunnelWithTitle(const std::string&) {
  Trace("startTunnelWithTitle:");
}

void HVXVPNTunController::stopTunnel() {
  Trace("stopTunnel");
}

void HVXVPNTunController::timingCheckAndConnect() {
  Trace("timingCheckAndConnect");
}

void HVXVPNTunController::controlCommand(const std::string&, const HVJSON&, CommandCompletion) {
  Trace("controlCommand:param:completion:");
}
