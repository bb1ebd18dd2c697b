/*
 * Tests HVSystem's machine queries: the uname machine field, the list of interface hardware
 * addresses, and the address behind a given local address or bound socket. It also tests the
 * setting, environment and program stubs along with their log lines. Address lists are checked
 * against /sys/class/net through SysfsMacs, which applies the same exclusion rule, Usable, to the
 * kernel's own listing. Buffers are filled with 'x' first, so bytes the code writes or clears can
 * be told apart. The root-only test builds links in a private network namespace on a worker thread
 * and returns what it saw through NamespaceResult.
 */
#include "core/runtime/hv_system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/hv_log.h"
#include "tests/support/hv_test_process.h"

namespace {

// The texts GetMacAddresses wrote: zero-terminated, one after another.
std::vector<std::string> Texts(const char* buffer, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Each entry takes 18 bytes: 17 characters in the form XX-XX-XX-XX-XX-XX plus a zero byte. So
    // entry i starts at 18 * i.
    out.emplace_back(buffer + 18 * i);
  }
  return out;
}

bool Usable(const std::string& mac) {
  // An address beginning with 72 is dropped only if it begins 72-00-01. Any other address is
  // dropped when its first five octets are zero, which removes the all-zero loopback address.
  if (mac.compare(0, 2, "72") == 0) return mac.compare(0, 8, "72-00-01") != 0;
  return mac.compare(0, 14, "00-00-00-00-00") != 0;
}

// Usable hardware addresses as the kernel shows them in /sys/class/net, in our text form.
std::vector<std::string> SysfsMacs() {
  std::vector<std::string> out;
  DIR* dir = opendir("/sys/class/net");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/sys/class/net/") + entry->d_name + "/address");
    std::string text;
    // A hardware address written as text is exactly 17 characters long, so anything else is
    // skipped.
    if (!std::getline(in, text) || text.size() != 17) continue;
    // The kernel's lower-case, colon-separated form is changed to upper case with dashes, to match
    // GetMacAddresses' text.
    std::replace(text.begin(), text.end(), ':', '-');
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (Usable(text)) out.push_back(text);
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

sockaddr_storage Address(const char* text) {
  sockaddr_storage out{};
  // Only IPv6 text can contain a colon; the port is left at zero.
  if (strchr(text, ':') != nullptr) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&out);
    six->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &six->sin6_addr);
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&out);
    four->sin_family = AF_INET;
    inet_pton(AF_INET, text, &four->sin_addr);
  }
  return out;
}

std::mutex g_sys_lines_mutex;
std::vector<std::string> g_sys_lines;
// Log callback that records each line; the mutex lets lines arrive from any thread.
int CaptureSysLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_sys_lines_mutex);
  g_sys_lines.emplace_back(line);
  return 0;
}

TEST(SystemTest, OSReleaseIsTheMachineName) {
  struct utsname name;
  ASSERT_EQ(uname(&name), 0);
  char buffer[64];
  // The result is uname's machine field, cut to fit the buffer: 3 bytes keep two characters and
  // the terminator.
  EXPECT_STREQ(HVSystem::OSRelease(buffer, sizeof(buffer)), name.machine);
  char small[3];
  EXPECT_EQ(std::string(HVSystem::OSRelease(small, sizeof(small))),
            std::string(name.machine).substr(0, 2));
}

TEST(SystemTest, MacListMatchesTheKernelsInterfaces) {
  char buffer[2048];
  memset(buffer, 'x', sizeof(buffer));
  const int count = HVSystem::GetMacAddresses(buffer, sizeof(buffer));
  auto texts = Texts(buffer, count);
  for (const std::string& text : texts) {
    ASSERT_EQ(text.size(), 17u) << text;
    for (size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        EXPECT_EQ(text[i], '-');
      } else {
        // Hex letters must be upper case, and islower rejects a to f.
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(text[i])) && !islower(text[i])) << text;
      }
    }
  }
  EXPECT_EQ(buffer[18 * count], '\0');  // cleared behind the last text
  std::sort(texts.begin(), texts.end());
  // Both lists are sorted, so only the set of addresses is compared.
  EXPECT_EQ(texts, SysfsMacs());
}

TEST(SystemTest, MacBufferIsNeverOverrun) {
  // A null buffer or a zero size gives 0 and writes nothing.
  EXPECT_EQ(HVSystem::GetMacAddresses(nullptr, 100), 0);
  char unused[4] = "abc";
  EXPECT_EQ(HVSystem::GetMacAddresses(unused, 0), 0);
  EXPECT_STREQ(unused, "abc");
  const size_t all = SysfsMacs().size();
  if (all == 0) GTEST_SKIP() << "no interface with a usable hardware address";
  // Heap buffers of exact sizes, so that ASan sees any byte written past them.
  for (size_t size : {size_t{1}, size_t{17}, size_t{18}, size_t{19}, size_t{35}, size_t{36}}) {
    std::vector<char> buffer(size, 'x');
    const int count = HVSystem::GetMacAddresses(buffer.data(), size);
    // Only whole entries are written, up to the number of addresses that exist: 17 bytes hold
    // none, 18, 19 and 35 hold one, and 36 hold two. The last byte is zero for every size tried
    // here.
    EXPECT_EQ(static_cast<size_t>(count), std::min(all, size / 18)) << size;
    EXPECT_EQ(buffer[size - 1], '\0') << size;
  }
}

TEST(SystemTest, MacOfLocalAddress) {
  char buffer[64];
  memset(buffer, 'x', sizeof(buffer));
  const sockaddr_storage nobody = Address("192.0.2.77");
  EXPECT_EQ(
      HVSystem::GetMacAddresses(buffer, sizeof(buffer), reinterpret_cast<const sockaddr*>(&nobody)),
      0);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '\0'));

  // The loopback interface's link-layer address is all zero; a named lookup still gives it.
  const sockaddr_storage loopback = Address("127.0.0.1");
  EXPECT_EQ(HVSystem::GetMacAddresses(buffer, sizeof(buffer),
                                      reinterpret_cast<const sockaddr*>(&loopback)),
            1);
  EXPECT_STREQ(buffer, "00-00-00-00-00-00");
  // With only 17 bytes, the single entry and its terminator do not fit, so the lookup gives 0.
  EXPECT_EQ(HVSystem::GetMacAddresses(buffer, 17, reinterpret_cast<const sockaddr*>(&loopback)), 0);
}

TEST(SystemTest, SocketMac) {
  // Descriptors 0 and -1 give an empty string, as does a socket that is not bound to a local
  // address.
  EXPECT_EQ(HVSystem::GetSocketMac(0), "");
  EXPECT_EQ(HVSystem::GetSocketMac(-1), "");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(HVSystem::GetSocketMac(fd), "");  // unbound: 0.0.0.0 is nobody's
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  EXPECT_EQ(HVSystem::GetSocketMac(fd), "00-00-00-00-00-00");
  close(fd);
}

TEST(SystemTest, StubsKeepNothingAndLog) {
  // The setting calls keep nothing: writes report false and reads return the default passed in.
  EXPECT_FALSE(HVSystem::WriteSetting("smartkey.cfg", "{\"a\": 1}"));
  EXPECT_EQ(HVSystem::ReadSetting("smartkey.cfg", "{}"), "{}");
  EXPECT_FALSE(HVSystem::WriteSettingInt("n", 42));
  EXPECT_EQ(HVSystem::ReadSettingInt("n", 7), 7);

  {
    std::lock_guard<std::mutex> lock(g_sys_lines_mutex);
    g_sys_lines.clear();
  }
  g_hv_log_callback = &CaptureSysLine;
  // The trace level lets the stubs' trace lines reach the callback. Both globals are restored
  // before the checks, so later tests log as before.
  g_hv_log_level = HV_LOG_TRACE;
  char out[16];
  memset(out, 'x', sizeof(out));
  HVSystem::ExpandEnvStr(out, sizeof(out), "$HOME/%s", "logs");
  // No expansion is done: the output is zero-filled and only the formatted text "$HOME/logs" is
  // logged.
  EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), '\0'));
  errno = ENOENT;
  // ExecuteProgram returns 0 and logs two lines, and the errno set here shows up in the second
  // one.
  EXPECT_EQ(HVSystem::ExecuteProgram("/bin/true", "-x", "/tmp", 100), 0);
  g_hv_log_level = HV_LOG_INFO;
  g_hv_log_callback = nullptr;
  std::lock_guard<std::mutex> lock(g_sys_lines_mutex);
  ASSERT_EQ(g_sys_lines.size(), 3u);
  EXPECT_EQ(g_sys_lines[0], "[trace][vpndev]HVSystem::ExpandEnvStr: $HOME/logs");
  EXPECT_EQ(g_sys_lines[1],
            "[trace][vpnops][sys] Executing program: '/bin/true -x' in '/tmp', wait=100ms");
  // The double space after "failed:" comes from ErrorText's leading space. The match stops at
  // "[2]" because strerror's wording depends on the C library.
  EXPECT_EQ(
      g_sys_lines[2].rfind("[trace][vpnops][sys] Executing program '/bin/true -x' failed:  [2]", 0),
      0u)
      << g_sys_lines[2];
}

// ---- hardware addresses of interfaces made in a network namespace of the test's own ----

// A link with no lower device: "dummy" where the kernel has it, else an empty bridge.
bool AddLink(const std::string& name, const std::string& mac) {
  // The dummy type is tried first and the bridge type second; the address is then set on whichever
  // link was made.
  if (hvtest::RunQuiet({"ip", "link", "add", name, "type", "dummy"}) != 0 &&
      hvtest::RunQuiet({"ip", "link", "add", name, "type", "bridge"}) != 0) {
    return false;
  }
  return hvtest::RunQuiet({"ip", "link", "set", name, "address", mac}) == 0;
}

struct NamespaceResult {
  std::string error;
  // A field left empty, or count left at -1, means the step that fills it did not succeed, so a
  // failure shows up as a mismatch.
  int count = -1;
  std::string list;
  std::string by_v4;
  std::string by_v6;
  std::string socket_mac;
};

// Runs on a thread of its own that moved into a new network namespace; processes it spawns
// inherit that namespace, the rest of the test process stays where it was.
void InNamespace(NamespaceResult* result) {
  if (unshare(CLONE_NEWNET) != 0) {
    result->error = "unshare failed";
    return;
  }
  // hvmac0 is brought up with one IPv4 and one IPv6 address, and nodad skips duplicate address
  // detection so the IPv6 address can be used at once. hvmac1 and hvmac2 stay down with no
  // addresses; only their hardware addresses matter.
  if (!AddLink("hvmac0", "02:11:22:33:44:55") || !AddLink("hvmac1", "72:00:01:aa:bb:cc") ||
      !AddLink("hvmac2", "72:00:02:00:00:00") ||
      hvtest::RunQuiet({"ip", "link", "set", "hvmac0", "up"}) != 0 ||
      hvtest::RunQuiet({"ip", "addr", "add", "10.9.8.7/24", "dev", "hvmac0"}) != 0 ||
      hvtest::RunQuiet({"ip", "-6", "addr", "add", "fd00::7/64", "dev", "hvmac0", "nodad"}) != 0) {
    result->error = "could not set up the links";
    return;
  }
  char buffer[2048];
  result->count = HVSystem::GetMacAddresses(buffer, sizeof(buffer));
  // std::max keeps the length from going negative if count were below zero.
  result->list.assign(buffer, 18 * static_cast<size_t>(std::max(result->count, 0)));
  const sockaddr_storage v4 = Address("10.9.8.7");
  if (HVSystem::GetMacAddresses(buffer, sizeof(buffer), reinterpret_cast<const sockaddr*>(&v4)) ==
      1) {
    result->by_v4 = buffer;
  }
  const sockaddr_storage v6 = Address("fd00::7");
  if (HVSystem::GetMacAddresses(buffer, sizeof(buffer), reinterpret_cast<const sockaddr*>(&v6)) ==
      1) {
    result->by_v6 = buffer;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage bound = Address("10.9.8.7");
  // Only the sockaddr_in part of the storage is passed to bind.
  if (fd > 0 && bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)) == 0) {
    result->socket_mac = HVSystem::GetSocketMac(fd);
  }
  if (fd > 0) close(fd);
}

TEST(SystemMacRoot, ExactAddressesOfLinksInOwnNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  NamespaceResult result;
  std::thread worker(InNamespace, &result);
  worker.join();  // the namespace goes with the thread
  ASSERT_EQ(result.error, "");
  // lo (all zero) and 72-00-01-... are left out; 72-00-02-... is kept.
  EXPECT_EQ(result.count, 2);
  // Links that are down are listed too: hvmac2 is kept although it was never brought up.
  EXPECT_EQ(result.list, std::string("02-11-22-33-44-55\0"
                                     "72-00-02-00-00-00\0",
                                     36));
  EXPECT_EQ(result.by_v4, "02-11-22-33-44-55");
  EXPECT_EQ(result.by_v6, "02-11-22-33-44-55");
  EXPECT_EQ(result.socket_mac, "02-11-22-33-44-55");
}

}  // namespace
