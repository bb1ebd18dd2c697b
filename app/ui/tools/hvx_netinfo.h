#pragma once
// The diagnostics pane's rows and the pure pieces behind them: the timing text, the routing
// table read over netlink with the tunnel's routes marked, and the copied report.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_view_kit.h"

// One row of the task table: a header, the public address, or a timing.
struct HVXNetinfoTask {
  static HVXNetinfoTask initWithText(const QString& text);
  // Titled "NETINFO_CONN" with the URL.
  static HVXNetinfoTask initWithURL(const QString& url);

  QString title;
  // "..." while the probe runs, then the outcome; none for headers.
  std::optional<HVXAttributedText> result;
};

// One row of the route table.
struct HVXNetinfoRoute {
  bool utun = false;
  QString destination;
  QString gateway;
};

// A route as the kernel's main table gives it, with its interface's name.
struct HVXRouteLine {
  std::string destination;  // "default", "10.0.0.0/8", or a bare host
  std::string gateway;      // the next hop, else the interface
  std::string interface;
};

namespace hvx_netinfo {

// "1.234 s\n" for 1234 ms, the unit in the text language ("秒" in Chinese).
QString delayText(int64_t delay_ms);
// A text in the given colour over its whole length.
HVXAttributedText coloredText(const QString& text, const QColor& color);
HVXAttributedText plainText(const QString& text);
// The red "FAIL" text, or the delay text for D above 0, from a timing's "delay" (a decimal
// text; a missing or unreadable one is 0).
HVXAttributedText timingResult(const std::optional<std::string>& delay);

// The main table of both families over netlink, in the kernel's order; empty when netlink
// cannot be asked. The calling thread's network namespace.
std::vector<HVXRouteLine> readRouteLines();
// Rows of lines; tunnel routes are marked only while the tunnel has an address: those whose
// interface begins with the tunnel's interface name, or without a name, with "utun" other than
// "utun0".
std::vector<HVXNetinfoRoute> routesFromLines(const std::vector<HVXRouteLine>& lines,
                                             const std::string& tunnel_ip,
                                             const std::string& tunnel_ifname);

// The copied report.
QString reportText(const std::vector<HVXNetinfoTask>& tasks,
                   const std::vector<HVXNetinfoRoute>& routes, const QString& utun_info,
                   const QString& ifname);

}  // namespace hvx_netinfo
