// The systemd-resolved backend: our servers and routing domains on the tunnel's link.
#include <net/if.h>

#include <sstream>

#include "helper/netconfig/hvx_dns_backend.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_syslog.h"
#include "platform/process/hv_process.h"

namespace {

// An entry as resolvectl prints it, without a "#name" or "%scope" suffix.
std::string Bare(const std::string& token) {
  // Cuts at the first '#' or '%', so "fe80::1%3" becomes "fe80::1"; a token with neither comes
  // back whole.
  const size_t cut = token.find_first_of("#%");
  return cut == std::string::npos ? token : token.substr(0, cut);
}

class ResolvedBackend : public HVXDNSBackend {
 public:
  explicit ResolvedBackend(std::string program) : program_(std::move(program)) {}

  // One `resolvectl dns` listing serves all three lookups: the Global line and the primary
  // interface's line both go to system, and only the tunnel link's line goes to installed.
  HVXDNSView read(const std::string& primary, const std::string& link) override {
    const std::string listing = run({"dns"});
    HVXDNSView view;
    for (const std::string& s : hvx_resolvectl_entries(listing, "")) view.system.push_back(Bare(s));
    // An empty name would select the Global line in hvx_resolvectl_entries, so the empty primary
    // and link cases are skipped rather than reading Global twice.
    if (!primary.empty()) {
      for (const std::string& s : hvx_resolvectl_entries(listing, primary)) {
        view.system.push_back(Bare(s));
      }
    }
    if (!link.empty()) {
      for (const std::string& s : hvx_resolvectl_entries(listing, link)) {
        view.installed.push_back(Bare(s));
      }
    }
    return view;
  }

  // Leftover links are reverted first, so a link that changed names loses our settings even when
  // the new plan later returns early.
  void apply(const HVXDNSPlan& plan, const std::vector<std::string>& previous_links) override {
    for (const std::string& old : previous_links) {
      if (old != plan.link) revert(old);
    }
    // if_nametoindex gives 0 when no interface has that name, so nothing is set on a link that is
    // not there.
    if (plan.link.empty() || if_nametoindex(plan.link.c_str()) == 0) return;
    if (plan.servers.empty() && plan.domains.empty()) {
      revert(plan.link);
      return;
    }
    std::vector<std::string> servers;
    for (const std::string& s : hvx_resolvectl_entries(run({"dns"}), plan.link)) {
      servers.push_back(Bare(s));
    }
    // The comparison keeps order, so the same servers in another order are written again; equal
    // lists cause no command.
    if (servers != plan.servers) {
      std::vector<std::string> args = {"dns", plan.link};
      args.insert(args.end(), plan.servers.begin(), plan.servers.end());
      run(args);
    }
    std::vector<std::string> domains;
    // The "~" prefix makes each domain a routing-only domain on the link, and the comparison below
    // expects that form back from the listing.
    for (const std::string& d : plan.domains) domains.push_back("~" + d);
    if (hvx_resolvectl_entries(run({"domain"}), plan.link) != domains) {
      std::vector<std::string> args = {"domain", plan.link};
      // With servers but no domains, one empty argument is passed so the command clears the link's
      // domains instead of only listing them.
      if (domains.empty()) args.emplace_back("");
      args.insert(args.end(), domains.begin(), domains.end());
      run(args);
    }
  }

  void sweep(const std::vector<std::string>& links) override {
    for (const std::string& link : links) revert(link);
  }

  bool showsUnlinkedServers() const override { return false; }

 private:
  void revert(const std::string& link) {
    // Invalid names and vanished interfaces are skipped, so a sweep over stale records runs no
    // command for them.
    if (hvx_valid_ifname(link) && if_nametoindex(link.c_str()) != 0) run({"revert", link});
  }

  // Runs resolvectl with no environment and no pager; its standard output.
  std::string run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    HVProcessOptions options;
    options.environment = std::vector<std::string>();
    options.quiet_stderr = true;
    HVProcessResult result = HVProcess::run(program_, argv, options);
    // A failure is only logged; the caller still gets whatever was printed, which the parsers then
    // read as no entries.
    if (!result.started || result.status != 0) {
      std::string line;
      for (const std::string& a : args) line += " " + a;
      hvx_syslog("[info ][dns]resolvectl%s failed: status %d", line.c_str(), result.status);
    }
    return result.output;
  }

  std::string program_;
};

}  // namespace

std::unique_ptr<HVXDNSBackend> hvx_dns_backend_resolved(std::string resolvectl) {
  return std::make_unique<ResolvedBackend>(std::move(resolvectl));
}

std::vector<std::string> hvx_resolvectl_entries(const std::string& listing,
                                                const std::string& link) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::string rest;
    if (link.empty()) {
      if (line.rfind("Global:", 0) != 0) continue;
      // Seven is the length of "Global:".
      rest = line.substr(7);
    } else {
      if (line.rfind("Link ", 0) != 0) continue;
      // The parentheses and colon keep "utun1" from matching "(utun10):".
      const std::string tag = "(" + link + "):";
      const size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      rest = line.substr(at + tag.size());
    }
    std::vector<std::string> entries;
    std::istringstream words(rest);
    std::string word;
    while (words >> word) entries.push_back(word);
    return entries;
  }
  return {};
}
