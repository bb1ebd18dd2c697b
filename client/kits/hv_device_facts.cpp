/*
 * Reads identity and platform facts of a Linux machine from text files. Every read goes through
 * Read, or through List with root_ added in front, so a test tree can replace the system.
 * primaryMac falls back from the routing table to a sorted walk of the network interfaces.
 * InterfaceMac checks and reformats whatever address file it is given. No state is kept between
 * calls, so each call reads its files again.
 */
#include "client/kits/hv_device_facts.h"

#include "client/kits/hv_utf.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A value of os-release: unquoted, with the shell escapes it allows.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The key plus '=' must start the line, so NAME never matches PRETTY_NAME; the first matching
    // line wins.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = hv_trim_space(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept as it is, so NAME="Foo \"Bar\"" gives
      // Foo "Bar". A lone trailing backslash stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return "";
}

}  // namespace

std::string HVDeviceFacts::Read(const std::string& path) const {
  std::ifstream in(root_ + path, std::ios::binary);
  if (!in) return "";
  std::string text;
  // Reads come in 4096-byte chunks and the size check runs before each read, so a 70000-byte file
  // yields exactly 65536 bytes while a shorter file is read whole.
  char buf[4096];
  // Files in /sys and /etc that we read are small; a cap keeps a strange one from growing us.
  while (text.size() < 65536 && in.read(buf, sizeof(buf)).gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return text;
}

std::string HVDeviceFacts::machineId() const {
  std::string id = hv_trim_space(Read("/etc/machine-id"));
  if (id.empty()) id = hv_trim_space(Read("/var/lib/dbus/machine-id"));
  return id;
}

std::string HVDeviceFacts::osName() const {
  std::string text = Read("/etc/os-release");
  if (text.empty()) text = Read("/usr/lib/os-release");
  const std::string name = OsReleaseValue(text, "NAME");
  return name.empty() ? "Linux" : name;
}

std::array<long, 3> HVDeviceFacts::osVersion() const {
  std::string text = Read("/etc/os-release");
  if (text.empty()) text = Read("/usr/lib/os-release");
  const std::string id = OsReleaseValue(text, "VERSION_ID");
  std::array<long, 3> parts = {0, 0, 0};
  const char* p = id.c_str();
  for (long& part : parts) {
    // Requiring a digit first stops strtol from accepting a sign or blanks. So VERSION_ID
    // "rolling" or "" gives {0, 0, 0}, and "11" gives {11, 0, 0}.
    if (!isdigit(static_cast<unsigned char>(*p))) break;
    char* end = nullptr;
    const long v = strtol(p, &end, 10);
    part = v < 0 || v > 9999 ? 0 : v;  // keeps major * 10000 + minor * 100 + patch in range
    p = end;
    if (*p != '.') break;
    ++p;
  }
  return parts;
}

std::string HVDeviceFacts::dmi(const std::string& name) const {
  // A slash is refused so the name cannot reach outside the dmi folder.
  if (name.empty() || name.find('/') != std::string::npos) return "";
  return hv_trim_space(Read("/sys/class/dmi/id/" + name));
}

std::map<std::string, std::string> HVDeviceFacts::hardware() const {
  std::map<std::string, std::string> out;
  const std::string dir = root_ + "/sys/class/dmi/id";
  for (const std::string& name : List(dir)) {
    struct stat st {};
    // The stat uses the root_-prefixed path and dmi reads through Read, so both see the same tree.
    // Files readable only by root come back empty and are left out.
    if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string value = dmi(name);
    if (!value.empty() && value.find('\n') == std::string::npos) out[name] = value;
  }
  return out;
}

std::string HVDeviceFacts::InterfaceMac(const std::string& name) const {
  // Refusing a leading dot also excludes "." and "..". The empty name left when there is no
  // default route gives "" here.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return "";
  const std::string text = hv_trim_space(Read("/sys/class/net/" + name + "/address"));
  unsigned b[6];
  char tail;
  // A trailing %c turns any extra character after the sixth group into a count of 7, so only
  // exactly six hex groups pass.
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
             &tail) != 6) {
    return "";
  }
  if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) return "";
  char out[18];
  snprintf(out, sizeof(out), "%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return out;
}

std::string HVDeviceFacts::primaryMac() const {
  // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::istringstream lines(Read("/proc/net/route"));
  std::string line;
  std::getline(lines, line);  // header
  std::string best;
  long best_metric = LONG_MAX;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, mask;
    long metric = 0;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // A default route has destination and mask 0. On equal metrics the earlier line is kept.
    if (dest == "00000000" && mask == "00000000" && metric < best_metric) {
      best = iface;
      best_metric = metric;
    }
  }
  const std::string mac = InterfaceMac(best);
  if (!mac.empty()) return mac;
  for (const std::string& name : List(root_ + "/sys/class/net")) {
    // Type 1 is the Ethernet link type (ARPHRD_ETHER), so tunnels and other non-Ethernet links are
    // passed over.
    if (name == "lo" || hv_trim_space(Read("/sys/class/net/" + name + "/type")) != "1") continue;
    const std::string candidate = InterfaceMac(name);
    if (!candidate.empty()) return candidate;
  }
  return "";
}

std::string HVDeviceFacts::diskSerial() const {
  static const char* kSkip[] = {"loop", "ram", "zram", "dm-", "md", "sr", "nbd"};
  for (const std::string& name : List(root_ + "/sys/block")) {
    bool skip = false;
    for (const char* prefix : kSkip) skip = skip || name.rfind(prefix, 0) == 0;
    if (skip) continue;
    std::string serial = Read("/sys/block/" + name + "/device/serial");
    const size_t eq = serial.find('=');
    // Text up to the first '=' is dropped, then quotes, spaces, tabs, backspaces and line ends are
    // removed. So SERIAL="AB 12" followed by a newline gives AB12.
    if (eq != std::string::npos) serial = serial.substr(eq + 1);
    std::string out;
    for (char c : serial) {
      if (c != '"' && c != ' ' && c != '\b' && c != '\t' && c != '\r' && c != '\n')
        out.push_back(c);
    }
    if (!out.empty()) return out;
  }
  return "";
}
