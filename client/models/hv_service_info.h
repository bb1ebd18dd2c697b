#pragma once
// One entry of the user's portal: a published service, a bookmark, or a site or group heading.
// It carries the service's identity, grouping, addresses and ports, visibility, single sign-on
// extras and the URL that launching it opens. Nothing here launches anything.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

class HVServiceInfo {
 public:
  using IPv6 = std::array<uint8_t, 16>;

  // A plain entry (sites and groups): every number 0, no texts, no IPv6 bounds, no extras.
  HVServiceInfo() = default;

  // A service of the user data; null for a null (or non-object) dictionary.
  static std::shared_ptr<HVServiceInfo> serviceFromBrokerRsp(const HVJSON& dict);
  // Makes this entry the service of a dictionary of the user data (the service factory).
  void initWithBrokerRsp(const HVJSON& dict);
  // A bookmark from "id", "title" and "url".
  static std::shared_ptr<HVServiceInfo> bookmarkFromBrokerRsp(const HVJSON& dict);
  static std::shared_ptr<HVServiceInfo> bookmarkWithIdTitleUrl(
      int64_t id, const std::optional<std::string>& title, const std::optional<std::string>& url);
  // A url without "://" gets "http://" in front; type becomes 3 (ftp...), 2 (https...) or 1.
  void initWithBookmarkIDTitleUrl(int64_t id, const std::optional<std::string>& title,
                                  const std::optional<std::string>& url);

  // The ids above 0 in a text split at ",", ";" and blanks, in order, duplicates kept.
  static std::vector<int64_t> groupIDsFromString(const std::optional<std::string>& text);
  // The ids joined with ","; "" for none.
  static std::string groupIDsToString(const std::optional<std::vector<int64_t>>& ids);

  // Takes hostname, the IPv4 and IPv6 bounds and the first port range from an
  // address-information dictionary; bounds that do not parse stay as they were.
  void setAddressInfo(const HVJSON& info);
  // Stores the service definition and derives the address information from it again.
  void setOrigServerNameOrigServeripOrigTypeport(const std::optional<std::string>& servername,
                                                 const std::optional<std::string>& serverip,
                                                 const std::optional<std::string>& typeport);
  // True when an entry of port_range_arr holds port.
  bool containtsPort(int64_t port) const;
  // True when port is above 0 and in port_range_arr and the address lies within the bounds.
  bool containtsIPPort(const std::string& address, int64_t port) const;

  // Ascending by svcid: -1, 0, 1.
  int compareId(const HVServiceInfo& other) const;
  // Access 1 first, then ascending access: -1, 0, 1.
  int compareAccess(const HVServiceInfo& other) const;

  // Single sign-on extras ("sso_id", "sso_domain", "sso_username", "sso_password").
  std::optional<std::string> extraForKey(const std::string& key) const;
  // A missing value removes the key; a missing key does nothing.
  void setExtraValueForKey(const std::optional<std::string>& value,
                           const std::optional<std::string>& key);

  // Builds url from the service's own fields: a path that is itself an http, https or ftp URL,
  // else scheme, host, port and path for a visible web service, else "".
  void buildURL();
  // Builds url for a service of the user data, with the gateway's two sign-on pages; none for a
  // hidden or non-web service. The sign-on forms carry the ticket and credentials: never log
  // the URL.
  void buildURLWithVPNHostPortTicketVpnToken(const std::string& host, int64_t port,
                                             const std::string& ticket, const std::string& token);

  // The service item of "session_set_userdata", every value a text.
  HVJSON coreJson() const;
  std::string coreJsonString() const;

  int64_t svcid = 0;
  std::optional<std::string> name;
  std::vector<int64_t> groupids;
  int64_t siteid = 0;
  // Dictionaries with "port_start" and "port_end".
  HVJSON port_range_arr;
  // 1 http, 2 https web services (bookmarks also 3, ftp); other types have no launch URL.
  int64_t type = 0;
  // 1: the service needs the full network tunnel.
  int64_t access = 0;
  int64_t access_agent = 0;
  int64_t flag = 0;
  // 8 when the gateway signs on by itself; 4, 6 or 7 from a single sign-on rule.
  int64_t sso_type = 0;
  std::optional<std::string> hostname;
  int64_t port = 0;
  bool hidden = false;
  // Associated applications, as the reply lists them.
  HVJSON aapp;
  std::optional<std::string> path;

  const std::optional<std::string>& orig_servername() const { return xorig_servername_; }
  const std::optional<std::string>& orig_serverip() const { return xorig_serverip_; }
  const std::optional<std::string>& orig_typeport() const { return xorig_typeport_; }
  const std::optional<std::string>& url() const { return url_; }
  int64_t portStart() const { return portStart_; }
  int64_t portEnd() const { return portEnd_; }
  uint32_t ipv4Start() const { return ipv4Start_; }
  uint32_t ipv4End() const { return ipv4End_; }
  const std::optional<IPv6>& ipv6Start() const { return ipv6Start_; }
  const std::optional<IPv6>& ipv6End() const { return ipv6End_; }
  const std::map<std::string, std::string>& extraData() const { return extraData_; }

 private:
  std::optional<std::string> xorig_servername_;
  std::optional<std::string> xorig_serverip_;
  std::optional<std::string> xorig_typeport_;
  std::optional<std::string> url_;
  int64_t portStart_ = 0;
  int64_t portEnd_ = 0;
  uint32_t ipv4Start_ = 0;
  uint32_t ipv4End_ = 0;
  std::optional<IPv6> ipv6Start_;
  std::optional<IPv6> ipv6End_;
  std::map<std::string, std::string> extraData_;
};
