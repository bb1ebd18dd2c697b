#pragma once
// The system kit: facts about this machine, child programs, the private folder, version
// comparison and the build time. The operations that need libcurl, ICU or an administrator
// prompt are in HVMiscKitApp (client/kits/app), the pasteboard in HVMiscKitUI (client/kits/ui),
// so that the tunnel helper can carry this part.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/hv_process.h"

class HVMiscKit {
 public:
  using Args = std::optional<std::vector<std::string>>;

  // ---- device facts ----

  // The device identifier: 64 upper-case hex digits, the SHA-256 of the machine identifier
  // followed by "_quintelbarox"; the same for every program on this machine.
  static std::string osUUID() { return macosUUID(); }
  static std::string macosUUID();
  // 12 characters derived from the machine's serial number (empty serial when unreadable).
  static std::string macosSerialID();
  // The product name of the machine; "" when unreadable.
  static std::string macosModel();
  // The machine's hardware facts by name.
  static std::map<std::string, std::string> macosHardware();
  // The OS version "major.minor.patch" and major * 10000 + minor * 100 + patch (from
  // VERSION_ID of os-release), and the OS name (NAME); computed once.
  static std::string osVersion() { return macosVersion(); }
  static std::string macosVersion();
  static long macosVersionInteger();
  static std::string osName();
  // True when APP_SANDBOX_CONTAINER_ID equals the bundle identifier.
  static bool macosSandboxed();
  // MAC address of the default-route interface, else the first Ethernet one; "" when none.
  static std::string primaryMacAddress();
  static std::string harddiskSeriaID();

  // ---- child programs (argv arrays, never a shell) ----

  // The whole standard output as text: "" when path or args are absent or the program cannot
  // be started (logged as "Failed ..."), none when the output is not UTF-8.
  static std::optional<std::string> launchPathArgs(const std::optional<std::string>& path,
                                                   const Args& args);
  // True when the program ran and exited with 0.
  static bool launchAndWaitPathArgs(const std::optional<std::string>& path, const Args& args);
  // path | pipe_path; the second's output as text, trimmed of white space at both ends when
  // trim is set.
  static std::optional<std::string> launchPathArgsPipePathPipeArgsTrim(
      const std::optional<std::string>& path, const Args& args,
      const std::optional<std::string>& pipe_path, const Args& pipe_args, bool trim);
  // Starts the program and returns it; its output goes to handler piece by piece as text (a
  // character split between two pieces arrives whole), then handler(nullopt) once. Null when
  // it cannot be started.
  static std::shared_ptr<HVProcessTask> launchPathArgsOutputHandler(
      const std::string& path, const std::vector<std::string>& args,
      std::function<void(std::optional<std::string>)> handler);
  // The text in single quotes when it holds a space, does not begin with ' and does not end
  // with "; otherwise unchanged.
  static std::string quotePath(const std::string& text);

  // ---- application ----

  // The private folder ($XDG_DATA_HOME/ostrelle, 0700), created on first use.
  static std::string privateFolder();
  // The folder of the log file: $XDG_STATE_HOME/ostrelle/ (else ~/.local/state/ostrelle/), with
  // a trailing slash; the core creates it. "" when no home is known.
  static std::string logFolder();
  // The named file's path in the private folder (the path even when the folder could not be
  // made).
  static std::string configPathFilename(const std::string& name);
  // The bundle version against version: -1 when the bundle's is older, 0, 1; 1 when absent.
  static int appVerionCompare(const std::optional<std::string>& version);
  // Compares two texts with digit runs compared as numbers ("3.2.10" > "3.2.9").
  static int compareNumeric(const std::string& a, const std::string& b);
  // The build's date and time as "yyyy-MM-dd HH:mm:ss".
  static std::string getBuildTime();
  // The same for a compiler date and time ("Feb  7 2022", "10:18:34"); the two joined with a
  // blank when they do not parse.
  static std::string buildTimeFromDateTime(const std::string& date, const std::string& time);
};
