// bench-link: hv_core_engine hv_core_login
// The core's local proxies side by side with other proxies in the same run, on loopback:
//  - direct path: bulk upload of 1 and of 16 parallel streams to a discarding sink through SOCKS5
//    (against microsocks) and HTTP CONNECT (against tinyproxy), connections per second, and the
//    resident memory of a process that runs only the core;
//  - through the gateway: SOCKS5 to a service, the core carrying it over TLS to gateway_peer
//    (raw, and in tunnel-data frames), against a plain TLS relay of two socat processes.
// Figures are printed, with ratios; nothing is asserted. "--serve-core" runs only the core (the
// measured process) and prints its port; "--rates N" runs only the connection rows, N times.
#include <event2/thread.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/hv_bench_proxy_load.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

using hvbench::Via;

constexpr const char* kSinkIp = "127.0.0.2";  // not the core's own host: CONNECT goes out
// Length of each measured figure; RateRows also uses it to turn a connection rate back into a
// connection count.
constexpr double kSeconds = 3.0;
constexpr const char* kTicket = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Reads the first certificate in the PEM file and formats its SHA-1 digest as uppercase hex bytes
// joined by colons, e.g. bytes 0xAB 0x01 0xFF give "AB:01:FF"; an unreadable file or failed digest
// yields an empty string.
std::string Fingerprint(const std::string& pem) {
  std::string out;
  FILE* f = std::fopen(pem.c_str(), "r");
  X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (cert != nullptr && X509_digest(cert, EVP_sha1(), md, &len) == 1) {
    // Room for ":XX" plus the terminating NUL.
    char hex[4];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(hex, sizeof(hex), i == 0 ? "%02X" : ":%02X", md[i]);
      out += hex;
    }
  }
  X509_free(cert);
  return out;
}

// The measured process: the core alone, optionally online with one service behind a gateway.
int ServeCore(int argc, char** argv) {
  uint16_t gateway = 0;
  std::string cert;
  bool tlv = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--gateway" && i + 1 < argc) gateway = uint16_t(std::atoi(argv[++i]));
    if (arg == "--cert" && i + 1 < argc) cert = argv[++i];
    if (arg == "--tlv") tlv = true;
  }
  evthread_use_pthreads();
  std::signal(SIGPIPE, SIG_IGN);
  uint64_t soft_fds = 0;
  uint64_t hard_fds = 0;
  HVSystem::RaiseDescriptorLimit(&soft_fds, &hard_fds);  // as the program starts
  // Logging is off so the measured process spends no time writing logs.
  g_hv_log_level.store(HV_LOG_OFF);
  HVMainStart();
  // When the dock does not open, no PORT line is printed and the parent sees no port.
  if (!HVTapDock::IsOpened(true)) return 1;
  if (gateway != 0) {
    HVSession* session = g_hv_session;
    session->SetVpnServer("127.0.0.1", gateway, "gateway.bench");
    session->SetOnlineUserInfo(7, 0, "", "bench", kTicket, 1, "");
    HVJSONObject service;
    service["id"] = 7;
    service["type"] = 1;
    service["orig_servername"] = "svc.bench";
    service["orig_serverip"] = "10.20.0.0-10.20.0.255";
    service["orig_typeport"] = "1-65535";
    session->SetServiceList(HVJSONArray{HVJSON(service)}, 0);
    // Must match the --tlv given to gateway_peer in the same round, so both ends use the same
    // framing.
    if (tlv) session->SetFlags(HV_SESSION_FLAG_TLV_HEAD);
    hv_ssl_fingerprint_put("127.0.0.1", gateway, Fingerprint(cert).c_str(), "sha1");
  }
  // The parent learns the port from this line; the flush is needed because stdout is a pipe and
  // would otherwise stay buffered.
  std::printf("PORT %d\n", HVGetPort(nullptr, 0));
  std::fflush(stdout);
  char c;
  // Blocks until stdin reaches end of file, i.e. the parent closes its end; _Exit then ends the
  // process without running destructors or exit handlers.
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// Linux path of this executable, used to rerun it as the core and to find gateway_peer beside it.
std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The core is this same binary started with --serve-core plus the given flags; it is returned even
// when it printed no port, so callers check Port() themselves.
std::unique_ptr<hvbench::Program> StartCore(const std::vector<std::string>& more) {
  std::vector<std::string> args = {SelfPath(), "--serve-core"};
  args.insert(args.end(), more.begin(), more.end());
  auto core = std::make_unique<hvbench::Program>(args, true);
  if (core->Port() == 0) std::fprintf(stderr, "the core did not start\n");
  return core;
}

// The ratio is ours over theirs, 0 when theirs is 0: 2000 against 1000 conn/s gives 2.00, but for
// CPU microseconds a ratio below 1 favours the core.
void Row(const char* what, const char* unit, double ours, const char* peer, double theirs) {
  std::printf("%-34s core %9.1f %-7s %-10s %9.1f %-7s ratio %5.2f\n", what, ours, unit, peer,
              theirs, unit, theirs > 0 ? ours / theirs : 0.0);
}

// Connections per second of 16 clients through each proxy, each with the CPU time its process
// spent per connection (the core does all of its work on one thread).
void RateRows(const hvbench::Program& core, const hvbench::Program& ms, uint16_t ms_port,
              const hvbench::Program& tp, uint16_t tp_port, const char* ip, uint16_t port) {
  struct Measured {
    double rate = 0;
    double cpu_us = 0;
  };
  // CPU seconds of the proxy's process are sampled around the run: 0.6 s used at 10000 conn/s over
  // 3 s is 30000 connections, so 20 us each.
  const auto measure = [&](Via via, const hvbench::Program& proxy, uint16_t proxy_port) {
    Measured m;
    const double before = hvbench::CpuSeconds(proxy.Pid());
    m.rate = hvbench::Rate(via, proxy_port, ip, port, 16, kSeconds);
    const double used = hvbench::CpuSeconds(proxy.Pid()) - before;
    if (m.rate > 0) m.cpu_us = used * 1e6 / (m.rate * kSeconds);
    return m;
  };
  const Measured s5 = measure(Via::kSocks5, core, core.Port());
  const Measured s5_peer = measure(Via::kSocks5, ms, ms_port);
  Row("SOCKS5 connections, 16 clients", "conn/s", s5.rate, "microsocks", s5_peer.rate);
  Row("  CPU time per connection", "us", s5.cpu_us, "microsocks", s5_peer.cpu_us);
  const Measured hc = measure(Via::kConnect, core, core.Port());
  const Measured hc_peer = measure(Via::kConnect, tp, tp_port);
  Row("CONNECT connections, 16 clients", "conn/s", hc.rate, "tinyproxy", hc_peer.rate);
  Row("  CPU time per connection", "us", hc.cpu_us, "tinyproxy", hc_peer.cpu_us);
}

// rate_rounds > 0: only the connection rows, that many times (their spread is wide).
void DirectPath(const std::string& dir, const hvbench::Sink& sink, int rate_rounds) {
  // No flags: the core runs offline and serves only the direct path.
  auto core = StartCore({});
  const uint16_t ms_port = hvbench::FreePort();
  hvbench::Program ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms_port)});
  const uint16_t tp_port = hvbench::FreePort();
  const std::string conf = dir + "/tinyproxy.conf";
  // Allow admits loopback clients; tinyproxy is started with -d so it stays in the foreground as
  // the spawned process.
  std::ofstream(conf) << "Port " << tp_port
                      << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 512\nAllow 127.0.0.1\n"
                         "LogLevel Critical\nDisableViaHeader Yes\nUser nobody\nGroup nogroup\n";
  hvbench::Program tp({"tinyproxy", "-d", "-c", conf});
  // If any proxy is not listening, no figures are printed at all.
  if (core->Port() == 0 || !hvbench::WaitListening("127.0.0.1", ms_port) ||
      !hvbench::WaitListening("127.0.0.1", tp_port)) {
    std::fprintf(stderr, "a proxy did not start\n");
    return;
  }
  const uint16_t port = sink.Port();
  // Bulk's figure is divided by 1048576 to print MiB per second.
  const double mb = 1024.0 * 1024.0;
  std::printf("== direct path to a loopback sink (%.0f s per figure)\n", kSeconds);
  if (rate_rounds > 0) {
    for (int i = 0; i < rate_rounds; ++i) RateRows(*core, ms, ms_port, tp, tp_port, kSinkIp, port);
    return;
  }
  // For each stream count the core and its peer run back to back against the same sink.
  for (int streams : {1, 16}) {
    const std::string s5 = "SOCKS5 bulk, " + std::to_string(streams) + " stream(s)";
    Row(s5.c_str(), "MB/s",
        hvbench::Bulk(Via::kSocks5, core->Port(), kSinkIp, port, sink, streams, kSeconds) / mb,
        "microsocks",
        hvbench::Bulk(Via::kSocks5, ms_port, kSinkIp, port, sink, streams, kSeconds) / mb);
    const std::string hc = "CONNECT bulk, " + std::to_string(streams) + " stream(s)";
    Row(hc.c_str(), "MB/s",
        hvbench::Bulk(Via::kConnect, core->Port(), kSinkIp, port, sink, streams, kSeconds) / mb,
        "tinyproxy",
        hvbench::Bulk(Via::kConnect, tp_port, kSinkIp, port, sink, streams, kSeconds) / mb);
  }
  RateRows(*core, ms, ms_port, tp, tp_port, kSinkIp, port);
  struct Use {
    double rss = 0;
    double peak = 0;
    double own = 0;
  } core_use, ms_use, tp_use;
  // Taken after all traffic has run, so the peak reflects the bulk and rate runs.
  hvbench::Memory(core->Pid(), &core_use.rss, &core_use.peak, &core_use.own);
  hvbench::Memory(ms.Pid(), &ms_use.rss, &ms_use.peak, &ms_use.own);
  hvbench::Memory(tp.Pid(), &tp_use.rss, &tp_use.peak, &tp_use.own);
  std::printf(
      "%-34s core %9.1f MiB (now %.1f, own %.1f); microsocks %.1f MiB (own %.1f); "
      "tinyproxy %.1f MiB (own %.1f)\n",
      "resident memory, peak", core_use.peak, core_use.rss, core_use.own, ms_use.peak, ms_use.own,
      tp_use.peak, tp_use.own);
}

// The relay pair mirrors the core's path: inner takes plain TCP and speaks TLS to outer, which
// ends TLS and connects to the sink; fork gives each of the 16 streams its own child.
void GatewayPath(const std::string& dir, const hvbench::Sink& sink) {
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  const std::string peer = std::filesystem::path(SelfPath()).parent_path() / "gateway_peer";
  const std::string target = std::string(kSinkIp) + ":" + std::to_string(sink.Port());
  const uint16_t relay_in = hvbench::FreePort();
  const uint16_t relay_out = hvbench::FreePort();
  hvbench::Program outer({"socat",
                          "OPENSSL-LISTEN:" + std::to_string(relay_out) +
                              ",bind=127.0.0.1,reuseaddr,fork,cert=" + cert + ",key=" + key +
                              ",verify=0",
                          "TCP:" + target});
  hvbench::Program inner(
      {"socat", "TCP-LISTEN:" + std::to_string(relay_in) + ",bind=127.0.0.1,reuseaddr,fork",
       "OPENSSL:127.0.0.1:" + std::to_string(relay_out) + ",verify=0"});
  if (!hvbench::WaitListening("127.0.0.1", relay_in) ||
      !hvbench::WaitListening("127.0.0.1", relay_out)) {
    std::fprintf(stderr, "socat did not start\n");
    return;
  }
  // Bytes per second in one Gbit/s: 1e9 / 8 = 125000000.
  const double gbit = 1e9 / 8;
  std::printf("== through the gateway: core + gateway_peer against a socat TLS relay pair\n");
  // A fresh gateway_peer and core start for each framing mode and are destroyed at the end of the
  // iteration.
  for (bool tlv : {false, true}) {
    std::vector<std::string> peer_args = {peer, "--cert", cert, "--key", key, "--target", target};
    if (tlv) peer_args.push_back("--tlv");
    hvbench::Program gateway(peer_args, true);
    std::vector<std::string> core_args = {"--gateway", std::to_string(gateway.Port()), "--cert",
                                          cert};
    if (tlv) core_args.push_back("--tlv");
    auto core = StartCore(core_args);
    if (gateway.Port() == 0 || core->Port() == 0) {
      std::fprintf(stderr, "the gateway path did not start\n");
      return;
    }
    for (int streams : {1, 16}) {
      const std::string what =
          std::string(tlv ? "framed" : "raw") + " relay, " + std::to_string(streams) + " stream(s)";
      Row(what.c_str(), "Gbit/s",
          hvbench::Bulk(Via::kSocks5, core->Port(), "10.20.0.7", 443, sink, streams, kSeconds) /
              gbit,
          "socat",
          hvbench::Bulk(Via::kPlain, relay_in, kSinkIp, 0, sink, streams, kSeconds) / gbit);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first, so the measured child skips certificate setup and the comparison runs.
  if (argc > 1 && std::string(argv[1]) == "--serve-core") return ServeCore(argc, argv);
  int rate_rounds = 0;
  // A missing N after --rates is ignored; a zero or invalid N becomes 1.
  if (argc > 2 && std::string(argv[1]) == "--rates") rate_rounds = std::max(1, std::atoi(argv[2]));
  std::signal(SIGPIPE, SIG_IGN);
  char templ[] = "/tmp/hv_bench_proxy_XXXXXX";
  // mkdtemp rewrites the X characters in templ in place, giving the directory's name.
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  hvbench::Program cert({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                         "/CN=127.0.0.1"});
  if (cert.Wait() != 0) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  {
    // The sink's lifetime ends at the closing brace, before the directory is removed.
    hvbench::Sink sink(kSinkIp);
    DirectPath(dir, sink, rate_rounds);
    if (rate_rounds == 0) GatewayPath(dir, sink);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
