#pragma once
// Facts about this machine, read from the files Linux keeps them in: /etc/machine-id,
// /etc/os-release, /sys/class/dmi/id, /proc/net/route, /sys/class/net and /sys/block. Every
// path is taken below a root folder, which tests point at a tree of their own. Values that
// cannot be read are empty.

#include <array>
#include <map>
#include <string>

class HVDeviceFacts {
 public:
  // "" reads the real system.
  explicit HVDeviceFacts(std::string root = "") : root_(std::move(root)) {}

  // /etc/machine-id (else /var/lib/dbus/machine-id), trimmed; the same for every program.
  std::string machineId() const;
  // NAME and VERSION_ID of /etc/os-release (else /usr/lib/os-release); "Linux" and 0.0.0 when
  // missing. VERSION_ID "22.04" gives {22, 4, 0}.
  std::string osName() const;
  std::array<long, 3> osVersion() const;
  // /sys/class/dmi/id/<name>, trimmed (several are readable by root only).
  std::string dmi(const std::string& name) const;
  // Every readable one-line value of /sys/class/dmi/id by file name.
  std::map<std::string, std::string> hardware() const;
  // MAC address ("AA-BB-CC-DD-EE-FF") of the interface of the default route with the lowest
  // metric, else of the first Ethernet interface by name; "" when there is none.
  std::string primaryMac() const;
  // The serial number of the first disk by name that reports one; "" when none does.
  std::string diskSerial() const;

 private:
  std::string Read(const std::string& path) const;
  std::string InterfaceMac(const std::string& name) const;

  std::string root_;
};
