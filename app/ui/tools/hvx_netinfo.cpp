/*
 * Builds the rows and text of the network diagnostics pane. Timing answers become a seconds text
 * or a red failure. The routing table is read over netlink, joined with interface names and marked
 * as tunnel or not. reportText joins task rows and route rows into one plain-text report. The
 * functions share no state: readRouteLines feeds routesFromLines, and both kinds of rows feed
 * reportText.
 */
#include "app/ui/tools/hvx_netinfo.h"

#include <QColor>
#include <QStringList>

#include <map>

#include "app/ui/kit/hv_x_text.h"
#include "platform/netlink/hv_netlink.h"

HVXNetinfoTask HVXNetinfoTask::initWithText(const QString& text) {
  HVXNetinfoTask task;
  task.title = text;
  return task;
}

HVXNetinfoTask HVXNetinfoTask::initWithURL(const QString& url) {
  // The localized template's "%@" is replaced by the URL, and QString::replace replaces every
  // occurrence of it, not only the first.
  return initWithText(
      HVXText::text("NETINFO_CONN", QStringLiteral("访问  %@")).replace(QStringLiteral("%@"), url));
}

namespace hvx_netinfo {

QString delayText(int64_t delay_ms) {
  // Integer division and remainder split the value, and the remainder is padded to three digits:
  // 1234 gives "1.234", 5 gives "0.005", and 60000 gives "60.000".
  return QStringLiteral("%1.%2 %3\n")
      .arg(delay_ms / 1000)
      .arg(delay_ms % 1000, 3, 10, QLatin1Char('0'))
      .arg(HVXText::text("NETINFO_SECOND", QStringLiteral("秒")));
}

HVXAttributedText plainText(const QString& text) {
  return HVXAttributedText{text, {}};
}

HVXAttributedText coloredText(const QString& text, const QColor& color) {
  HVXAttributedText out{text, {}};
  QTextLayout::FormatRange range;
  range.start = 0;
  range.length = static_cast<int>(text.size());
  range.format.setForeground(color);
  out.formats.append(range);
  return out;
}

HVXAttributedText timingResult(const std::optional<std::string>& delay) {
  int64_t d = 0;
  if (delay) {
    bool ok = false;
    d = QString::fromStdString(*delay).toLongLong(&ok);
    if (!ok) d = 0;
  }
  // A zero, missing or unparsable delay all end as the red failure text: "250" gives "0.250" plus
  // the unit, while "abc" and "0" both fail.
  if (d > 0) return plainText(delayText(d));
  return coloredText(HVXText::text("FAIL", QStringLiteral("失败")), Qt::red);
}

std::vector<HVXRouteLine> readRouteLines() {
  HVNetlink netlink;
  std::vector<HVNetlinkLink> links;
  std::vector<HVNetlinkRoute> routes;
  if (netlink.error() != 0 || netlink.dumpLinks(&links) != 0 ||
      netlink.dumpRoutes(AF_UNSPEC, &routes) != 0) {
    return {};
  }
  std::map<int, std::string> names;
  for (const HVNetlinkLink& link : links) names[link.index] = link.name;
  std::vector<HVXRouteLine> out;
  for (const HVNetlinkRoute& route : routes) {
    HVXRouteLine line;
    const int full = route.family == AF_INET6 ? 128 : 32;
    if (route.prefix == 0) {
      line.destination = "default";
    } else if (route.prefix == full) {
      line.destination = route.destination;
    } else {
      line.destination = route.destination + "/" + std::to_string(route.prefix);
    }
    // A route whose output interface index is not in the link dump gets an empty interface name,
    // and also an empty gateway when it has no next hop.
    auto name = names.find(route.oif);
    line.interface = name != names.end() ? name->second : "";
    line.gateway = !route.gateway.empty() ? route.gateway : line.interface;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<HVXNetinfoRoute> routesFromLines(const std::vector<HVXRouteLine>& lines,
                                             const std::string& tunnel_ip,
                                             const std::string& tunnel_ifname) {
  std::vector<HVXNetinfoRoute> out;
  for (const HVXRouteLine& line : lines) {
    HVXNetinfoRoute route;
    route.destination = QString::fromStdString(line.destination);
    route.gateway = QString::fromStdString(line.gateway);
    // With no tunnel address no route is marked. rfind(x, 0) == 0 is a prefix test. With tunnel
    // name "tun1", both "tun1" and "tun10" are marked. Without a name, "utun3" is marked and
    // "utun0" is not.
    if (!tunnel_ip.empty()) {
      const std::string& field = line.interface;
      if (!tunnel_ifname.empty()) {
        route.utun = field.rfind(tunnel_ifname, 0) == 0;
      } else {
        route.utun = field.rfind("utun", 0) == 0 && field != "utun0";
      }
    }
    out.push_back(std::move(route));
  }
  return out;
}

QString reportText(const std::vector<HVXNetinfoTask>& tasks,
                   const std::vector<HVXNetinfoRoute>& routes, const QString& utun_info,
                   const QString& ifname) {
  const QString rule(40, QLatin1Char('+'));
  QStringList lines;
  lines << rule;
  for (const HVXNetinfoTask& task : tasks) {
    if (task.result) {
      // Titles are padded to 32 columns so results line up; a longer title is kept whole and
      // pushes its result to the right.
      lines << task.title.leftJustified(32, QLatin1Char(' ')) + QLatin1Char(' ') +
                   task.result->text.trimmed();
    } else {
      lines << task.title;
    }
  }
  lines << rule;
  lines << HVXText::text("NETINFO_UTUN_IP", QStringLiteral("虚拟网卡IP: %@"))
               .replace(QStringLiteral("%@"), utun_info);
  lines << QStringLiteral("ifname: ") + ifname;
  lines << HVXText::text("NETINFO_ROUTES", QStringLiteral("  ---- 路由表 ----"));
  for (const HVXNetinfoRoute& route : routes) {
    // Destinations are padded or cut to exactly 40 columns, and a route that is not a tunnel route
    // gets six spaces so its gateway lines up with those after "[VPN] ".
    lines << route.destination.leftJustified(40, QLatin1Char(' '), true) + QStringLiteral("  ") +
                 (route.utun ? QStringLiteral("[VPN] ") : QString(6, QLatin1Char(' '))) +
                 route.gateway;
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace hvx_netinfo
