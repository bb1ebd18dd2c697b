/*
 * Tests the device-facts reader and the misc kit. HVDeviceFacts is pointed at a throwaway
 * directory tree that mimics system files, so the machine id, OS release, default-route MAC, disk
 * serial and DMI values can be checked against known contents. The HVMiscKit calls are checked
 * against the real host or against system tools such as sha256sum and printf. The runner tests
 * route the log through a collecting sink, and the folder tests rewrite XDG and HOME variables.
 * Both change process-wide state, and each of those tests puts it back before it ends.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_device_facts.h"
#include "client/kits/hv_misc_kit.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

// A private tree standing in for the machine's /etc, /proc and /sys.
class FakeRoot {
 public:
  // Each instance gets its own directory, named from the process id and a per-process counter, so
  // two roots built in one test never share files.
  FakeRoot() {
    root_ = fs::temp_directory_path() /
            ("hv_root_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(root_);
  }
  // Removing the whole tree in the destructor keeps one case's files from reaching the next case
  // and from piling up in the temp directory.
  ~FakeRoot() { fs::remove_all(root_); }
  void Put(const std::string& path, const std::string& content) {
    // Paths are given as absolute system paths. Dropping the leading slash keeps root_ / path
    // under the fake root, because joining an absolute path discards the left side, so every path
    // passed here must start with '/'.
    fs::create_directories((root_ / path.substr(1)).parent_path());
    // ASSERT_TRUE inside a void helper returns only from Put, not from the calling test, so a
    // failed write is reported but the test carries on.
    ASSERT_TRUE(hvtest::WriteFile(root_ / path.substr(1), content));
  }
  // A new reader is built on each call and given this tree's path, so each expectation sees the
  // files as they are at that moment.
  HVDeviceFacts Facts() const { return HVDeviceFacts(root_.string()); }

 private:
  // Being inline lets the counter be defined in the class itself; it only grows, so names stay
  // distinct within one process.
  static inline int counter_ = 0;
  fs::path root_;
};

// Every route table written below starts with this header row, so data rows are never the first
// line.
const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The identifier is recomputed outside the kit: the machine id with a fixed suffix is fed to
// sha256sum on stdin, and the digest is upper-cased to match osUUID's form.
TEST(DeviceFactsTest, IdentifierIsTheDigestOfTheMachineId) {
  const std::string id = HVDeviceFacts().machineId();
  std::string expected;
  ASSERT_EQ(hvtest::Run({"sha256sum"}, &expected, hvtest::Stderr::kInherit, id + "_quintelbarox"),
            0);
  // sha256sum prints the 64 hex digits first and then the name field, so the first 64 characters
  // are the digest alone.
  expected = expected.substr(0, 64);
  for (char& c : expected) c = static_cast<char>(toupper(c));
  EXPECT_EQ(HVMiscKit::osUUID(), expected);
  // macosUUID and macosSerialID are only checked for shape: 64 upper-case hex digits, and 12
  // characters.
  EXPECT_TRUE(std::regex_match(HVMiscKit::macosUUID(), std::regex("[0-9A-F]{64}")));
  EXPECT_EQ(HVMiscKit::macosSerialID().size(), 12u);

  FakeRoot root;
  // The leading spaces and trailing newline are stripped from the file's content.
  root.Put("/etc/machine-id", "  abc123\n");
  EXPECT_EQ(root.Facts().machineId(), "abc123");
  // With no /etc/machine-id in the tree, the copy under /var/lib/dbus is read instead.
  FakeRoot dbus_only;
  dbus_only.Put("/var/lib/dbus/machine-id", "def456\n");
  EXPECT_EQ(dbus_only.Facts().machineId(), "def456");
}

TEST(DeviceFactsTest, OsNameAndVersionFromOsRelease) {
  // The cases cover double and single quoting with backslash escapes, a missing VERSION_ID, a
  // missing NAME (which falls back to Linux) and a non-numeric version that gives all zeros. They
  // also cover a first part too large for the field: it becomes 0 while the second part still
  // reads as 1. "22.04" gives 4 for its second part, since parts are read as numbers.
  struct Case {
    std::string content;
    std::string name;
    std::array<long, 3> version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
       "GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux",
       {12, 0, 0}},
      {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", "Ubuntu", {22, 4, 0}},
      {"NAME='Other \\\"OS\\\"'\nVERSION_ID=10.15.7\n", "Other \"OS\"", {10, 15, 7}},
      {"NAME=\"Arch Linux\"\n", "Arch Linux", {0, 0, 0}},
      {"VERSION_ID=rolling\n", "Linux", {0, 0, 0}},
      {"NAME=x\nVERSION_ID=99999999999.1\n", "x", {0, 1, 0}},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    root.Put("/etc/os-release", c.content);
    EXPECT_EQ(root.Facts().osName(), c.name) << c.content;
    EXPECT_EQ(root.Facts().osVersion(), c.version) << c.content;
  }
  // When /etc/os-release is absent, /usr/lib/os-release is read. With neither file present, the
  // name is Linux.
  FakeRoot fallback;
  fallback.Put("/usr/lib/os-release", "NAME=Fallback\nVERSION_ID=3.1\n");
  EXPECT_EQ(fallback.Facts().osName(), "Fallback");
  EXPECT_EQ(FakeRoot().Facts().osName(), "Linux");

  // On the real host, the version string and the integer are built from the same three parts. For
  // 22.4.0 they are "22.4.0" and 22*10000 + 4*100 + 0 = 220400.
  const auto v = HVDeviceFacts().osVersion();
  EXPECT_EQ(HVMiscKit::macosVersion(),
            std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
  EXPECT_EQ(HVMiscKit::macosVersionInteger(), v[0] * 10000 + v[1] * 100 + v[2]);
  EXPECT_EQ(HVMiscKit::osName(), HVDeviceFacts().osName());
}

TEST(DeviceFactsTest, MacOfTheDefaultRouteElseTheFirstEthernet) {
  FakeRoot root;
  // Two rows have destination 00000000: eth1 with metric 600 and wlan0 with metric 100. The lower
  // metric wins, and the eth0 row, whose destination is not zero, is not a candidate.
  root.Put("/proc/net/route",
           std::string(kRouteHeader) +
               "eth1\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
               "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
               "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  // Only eth0 gets a type file, yet wlan0 is chosen without one, so the interface on the default
  // route is not filtered by type here.
  root.Put("/sys/class/net/eth0/address", "52:54:00:aa:bb:01\n");
  root.Put("/sys/class/net/eth0/type", "1\n");
  root.Put("/sys/class/net/eth1/address", "52:54:00:aa:bb:02\n");
  root.Put("/sys/class/net/wlan0/address", "52:54:00:aa:bb:03\n");
  // The colons in the address become dashes and the hex letters are upper-cased.
  EXPECT_EQ(root.Facts().primaryMac(), "52-54-00-AA-BB-03");  // lowest metric

  // The default route goes through a tunnel without a hardware address.
  FakeRoot tunnel;
  // The only default route names utun1, which has a type file but no address file, so the lookup
  // falls through to scanning the interfaces.
  tunnel.Put(
      "/proc/net/route",
      std::string(kRouteHeader) + "utun1\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
  tunnel.Put("/sys/class/net/utun1/type", "65534\n");
  // lo, enp1s0 and enp2s0 are the interfaces on offer. enp1s0 sorts before enp2s0 but carries an
  // all-zero address, and lo's type differs from the others, so enp2s0's address is the expected
  // answer.
  tunnel.Put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  tunnel.Put("/sys/class/net/lo/type", "772\n");
  tunnel.Put("/sys/class/net/enp2s0/address", "02:00:00:00:00:0f\n");
  tunnel.Put("/sys/class/net/enp2s0/type", "1\n");
  tunnel.Put("/sys/class/net/enp1s0/address", "00:00:00:00:00:00\n");
  tunnel.Put("/sys/class/net/enp1s0/type", "1\n");
  EXPECT_EQ(tunnel.Facts().primaryMac(), "02-00-00-00-00-0F");

  // An empty tree yields an empty string rather than an error. The real host's answer may be empty
  // too, which the empty alternative at the front of the pattern allows.
  EXPECT_EQ(FakeRoot().Facts().primaryMac(), "");
  EXPECT_TRUE(std::regex_match(HVMiscKit::primaryMacAddress(),
                               std::regex("|([0-9A-F]{2}-){5}[0-9A-F]{2}")));
}

TEST(DeviceFactsTest, DiskSerialModelAndHardware) {
  FakeRoot root;
  // Of the three block devices, only vdb's serial is returned, since loop0's and sda's are passed
  // over. vdb's raw value loses the "Serial =" prefix, the quotes and all whitespace, inner space
  // included, which gives WD-1234.
  root.Put("/sys/block/loop0/device/serial", "LOOP\n");
  root.Put("/sys/block/sda/device/serial", "");
  root.Put("/sys/block/vdb/device/serial", "Serial = \"WD-12 34\"\t\r\n");
  root.Put("/sys/class/dmi/id/product_name", "Model 7\n");
  root.Put("/sys/class/dmi/id/sys_vendor", "Maker\n");
  root.Put("/sys/class/dmi/id/empty", "\n");
  EXPECT_EQ(root.Facts().diskSerial(), "WD-1234");
  EXPECT_EQ(root.Facts().dmi("product_name"), "Model 7");
  // A name that climbs out of the DMI folder gives an empty string instead of the contents of
  // another file.
  EXPECT_EQ(root.Facts().dmi("../../etc/passwd"), "");
  // hardware() lists only non-empty DMI entries, so the file holding just a newline is left out.
  EXPECT_EQ(root.Facts().hardware(), (std::map<std::string, std::string>{
                                         {"product_name", "Model 7"}, {"sys_vendor", "Maker"}}));
  EXPECT_EQ(FakeRoot().Facts().diskSerial(), "");
}

// The mutex guards the vector against concurrent calls to the sink and against the test reading
// it.
std::mutex g_log_mu;
std::vector<std::string> g_log;
// Exactly length bytes are copied, so the line need not end in a NUL.
void CollectLogLine(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.emplace_back(line, length);
}

TEST(MiscKitTest, ProgramRunners) {
  // Format and argument are separate argv entries, so the space reaches printf unchanged, and the
  // captured output comes back untrimmed.
  EXPECT_EQ(HVMiscKit::launchPathArgs("/usr/bin/printf", std::vector<std::string>{"a%sb", " "}),
            "a b");
  // A failing exit status still returns the captured output, here empty, rather than nullopt. An
  // absent path or an absent argument list also yields an empty string.
  EXPECT_EQ(HVMiscKit::launchPathArgs("/bin/false", std::vector<std::string>{}), "");
  EXPECT_EQ(HVMiscKit::launchPathArgs(std::nullopt, std::vector<std::string>{}), "");
  EXPECT_EQ(HVMiscKit::launchPathArgs("/bin/true", std::nullopt), "");
  // Among these cases, only output that fails UTF-8 decoding maps to nullopt.
  EXPECT_EQ(HVMiscKit::launchPathArgs("/usr/bin/printf", std::vector<std::string>{"\\377"}),
            std::nullopt);  // not UTF-8
  // The launch-and-wait result reflects the exit status: true for 0, false for 1.
  EXPECT_TRUE(HVMiscKit::launchAndWaitPathArgs("/bin/true", std::vector<std::string>{}));
  EXPECT_FALSE(HVMiscKit::launchAndWaitPathArgs("/bin/false", std::vector<std::string>{}));
  // grep keeps "  a 1" and "a 3  ", and trimming removes the outer spaces and the trailing blank
  // lines, which leaves "a 1\na 3".
  EXPECT_EQ(HVMiscKit::launchPathArgsPipePathPipeArgsTrim(
                "/usr/bin/printf", std::vector<std::string>{"  a 1\\nb 2\\na 3  \\n\\n"},
                "/usr/bin/grep", std::vector<std::string>{"a"}, true),
            "a 1\na 3");
  // With trim off, the second program's output comes back byte for byte, spaces and newline
  // included.
  EXPECT_EQ(HVMiscKit::launchPathArgsPipePathPipeArgsTrim(
                "/usr/bin/printf", std::vector<std::string>{" x \\n"}, "/bin/cat",
                std::vector<std::string>{}, false),
            " x \n");
  // A 1 MiB output checks that the whole stream is collected, not just a first chunk.
  const auto big = HVMiscKit::launchPathArgs(
      "/usr/bin/head", std::vector<std::string>{"-c", "1048576", "/dev/zero"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1048576u);

  {
    // The buffer is cleared so the count below reflects only the two failing launches.
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.clear();
  }
  // The sink is removed again before the test ends, since CollectLogLine writes to globals that
  // later code should not fill.
  HVLogSetSink(&CollectLogLine);
  EXPECT_EQ(HVMiscKit::launchPathArgs("/no/such/tool", std::vector<std::string>{}), "");
  EXPECT_FALSE(HVMiscKit::launchAndWaitPathArgs("/no/such/tool", std::vector<std::string>{}));
  HVLogSetSink(nullptr);
  std::lock_guard<std::mutex> lock(g_log_mu);
  // Each failed launch logs one line, and the first line carries the error level, the module tag
  // and the path.
  ASSERT_EQ(g_log.size(), 2u);
  EXPECT_NE(g_log[0].find("[error][vpncli]Failed to launch /no/such/tool"), std::string::npos);
}

TEST(MiscKitTest, OutputHandlerGetsWholeCharactersAndAnEnd) {
  // The handler and the test share this mutex, so appends and the final read never touch the
  // vector at once.
  std::mutex mu;
  std::vector<std::optional<std::string>> pieces;
  // The three bytes of one character arrive in two writes.
  auto task = HVMiscKit::launchPathArgsOutputHandler(
      "/usr/bin/python3",
      {"-c",
       "import sys, time\n"
       "sys.stdout.buffer.write(b'a\\xe4'); sys.stdout.flush(); time.sleep(0.05)\n"
       "sys.stdout.buffer.write(b'\\xb8\\xadz'); sys.stdout.flush()\n"},
      [&](std::optional<std::string> piece) {
        std::lock_guard<std::mutex> lock(mu);
        pieces.push_back(std::move(piece));
      });
  ASSERT_TRUE(task);
  // The call waits for the child to exit and returns its exit code.
  EXPECT_EQ(task->waitUntilExit(), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(pieces.empty());
  // A nullopt piece marks the end of output and must come after every text piece.
  EXPECT_EQ(pieces.back(), std::nullopt);
  std::string joined;
  // The character's bytes are split across two writes with a pause between them. Every piece
  // before the end marker must be text, and joined they give all five bytes in order.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    ASSERT_TRUE(pieces[i]);
    joined += *pieces[i];
  }
  EXPECT_EQ(joined, "a\xE4\xB8\xADz");
  // A path that cannot be launched gives a null task, even when the handler is null.
  EXPECT_EQ(HVMiscKit::launchPathArgsOutputHandler("/no/such", {}, nullptr), nullptr);
}

TEST(MiscKitTest, QuotePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/bin/cp", "/bin/cp"}, {"a b", "'a b'"}, {"'a b'", "'a b'"},
               {"a b\"", "a b\""},     {"", ""},         {"it's x", "'it's x'"}};
  for (const Case& c : cases) EXPECT_EQ(HVMiscKit::quotePath(c.in), c.out) << c.in;
}

TEST(MiscKitTest, VersionsAndBuildTime) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"3.2.10", "3.2.9", 1}, {"3.2.10", "3.10", -1},
               {"1.0", "1.0", 0},      {"1.0", "1.0.1", -1},
               {"10", "9", 1},         {"1.02", "1.2", 0},
               {"2.0b", "2.0a", 1},    {"99999999999999999999", "1", 1}};
  // Every case is checked in both orders, so the result must flip sign when the arguments swap.
  for (const Case& c : cases) {
    EXPECT_EQ(HVMiscKit::compareNumeric(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(HVMiscKit::compareNumeric(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
  // An absent version gives 1. A far higher version gives -1 and a far lower one gives 1, so the
  // app's own version is the left side of the comparison.
  EXPECT_EQ(HVMiscKit::appVerionCompare(std::nullopt), 1);
  EXPECT_EQ(HVMiscKit::appVerionCompare(std::string("999.0")), -1);
  EXPECT_EQ(HVMiscKit::appVerionCompare(std::string("0.1")), 1);

  // The inputs use the layout of the compiler's __DATE__ and __TIME__, where a day below 10 is
  // padded with a space; Feb and 7 become 02 and 07. An unknown month or an hour of 25 leaves the
  // two strings unchanged, joined by a space.
  EXPECT_EQ(HVMiscKit::buildTimeFromDateTime("Feb  7 2022", "10:18:34"), "2022-02-07 10:18:34");
  EXPECT_EQ(HVMiscKit::buildTimeFromDateTime("Dec 31 1999", "23:59:59"), "1999-12-31 23:59:59");
  EXPECT_EQ(HVMiscKit::buildTimeFromDateTime("Foo  7 2022", "10:18:34"), "Foo  7 2022 10:18:34");
  EXPECT_EQ(HVMiscKit::buildTimeFromDateTime("Feb  7 2022", "25:00:00"), "Feb  7 2022 25:00:00");
  // On a real build, the built-in date and time must always convert to this form.
  EXPECT_TRUE(std::regex_match(HVMiscKit::getBuildTime(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(MiscKitTest, PrivateFolderIsMadeOnceAndKeptPrivate) {
  // A per-process directory serves as XDG_DATA_HOME, so the user's real data folder is not
  // touched.
  const fs::path data = fs::temp_directory_path() / ("hv_xdg_" + std::to_string(getpid()));
  fs::create_directories(data);
  // The old value is copied before setenv because the pointer from getenv may not stay valid once
  // the variable changes.
  const char* old = getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_DATA_HOME", data.c_str(), 1);

  const std::string path = HVMiscKit::configPathFilename("bookmarks.plist");
  EXPECT_EQ(path, (data / "ostrelle" / "bookmarks.plist").string());
  struct stat st {};
  ASSERT_EQ(stat((data / "ostrelle").c_str(), &st), 0);
  // The folder is created with owner-only permission bits, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod((data / "ostrelle").c_str(), 0777), 0);  // loosened by someone
  // A second call on the existing folder returns the same path and sets the mode back to 0700.
  EXPECT_EQ(HVMiscKit::configPathFilename("bookmarks.plist"), path);
  ASSERT_EQ(stat((data / "ostrelle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Not absolute: ignored, the home's ~/.local/share serves.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  const char* home = getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  // HOME is redirected too, so the fallback lands inside the temp tree.
  setenv("HOME", (data / "home").c_str(), 1);
  EXPECT_EQ(HVMiscKit::privateFolder(), (data / "home/.local/share/ostrelle").string());
  // The log folder follows the same rule under $XDG_STATE_HOME.
  const char* old_state = getenv("XDG_STATE_HOME");
  const std::string saved_state = old_state != nullptr ? old_state : "";
  setenv("XDG_STATE_HOME", (data / "state").c_str(), 1);
  // The log folder path ends with a slash, unlike privateFolder's.
  EXPECT_EQ(HVMiscKit::logFolder(), (data / "state/ostrelle/").string());
  // A relative XDG_STATE_HOME is ignored just as for data, and .local/state under HOME is used
  // instead.
  setenv("XDG_STATE_HOME", "state", 1);
  EXPECT_EQ(HVMiscKit::logFolder(), (data / "home/.local/state/ostrelle/").string());
  // Each variable gets its saved value back, or is unset if it was absent before, so later tests
  // see the original environment.
  if (old_state != nullptr) {
    setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
  if (home != nullptr) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  if (old != nullptr) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  fs::remove_all(data);
}

}  // namespace
