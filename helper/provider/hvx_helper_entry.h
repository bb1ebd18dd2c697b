#pragma once
// The halvlink program: its modes, chosen by the command line, and the end of tunnel mode.
//
//   <core port> <peer port> [ignored...]  tunnel mode: the tunnel provider until it quits
//   restoresysdns                         takes back a tunnel service left behind, then ends
//   setncdns                              does nothing, then ends
//   sudo <words...>                       runs the words as a shell command line, for root only
//   anything else                         the usage line
//
// Every mode ends with status 0, except a refused caller (status 1, nothing created): "sudo"
// serves root only; tunnel mode and "restoresysdns" serve the callers of hvx_caller.h, and
// tunnel mode keeps one tunnel per account (hvx_tunnel_slot.h).

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* HVX_USAGE_LINE =
    "[utun]please run with: halvlinkd proxy_port peer_port";
inline constexpr const char* HVX_SIGTERM_LINE = "[utun]SIGTERM received!";
// The longest command line of "sudo" mode.
inline constexpr size_t HVX_SUDO_MAX_LINE = 255;

enum class HVXHelperMode { kUsage, kTunnel, kRestore, kSetNCDNS, kSudo };

struct HVXHelperArgs {
  HVXHelperMode mode = HVXHelperMode::kUsage;
  int64_t core_port = 0;  // tunnel mode: the arguments as whole numbers (0 when not numeric)
  int64_t peer_port = 0;
  std::vector<std::string> words;  // sudo mode: the words after "sudo"
};

// The mode of a command line (argv[0] is the program).
HVXHelperArgs hvx_helper_args(int argc, const char* const* argv);
// The command line of "sudo" mode: each word followed by one blank, a word that holds a blank
// and begins with no quote inside single quotes; cut at HVX_SUDO_MAX_LINE characters.
std::string hvx_sudo_command_line(const std::vector<std::string>& words);

// The program's entry.
int hvx_helper_main(int argc, char** argv);

// The end of every orderly end of tunnel mode: logs "[info ][utun]halvlink quit: <reason>",
// stops the loop, waits 50 ms, tells the keeper the teardown happened and ends the process with
// status 0.
[[noreturn]] void hvx_utun_quit(const std::string& reason);
