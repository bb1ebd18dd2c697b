#pragma once
// Where the tunnel's DNS servers go on this system: systemd-resolved (per-link servers and
// routing domains of the tunnel interface, through resolvectl) or, without it, a block of ours
// in the resolver file.

#include <memory>
#include <string>
#include <vector>

struct HVXDNSView {
  std::vector<std::string> system;     // the system's own servers (of the primary link)
  std::vector<std::string> installed;  // servers of ours that the resolver holds now
};

// What we want the resolver to hold; every text already checked.
struct HVXDNSPlan {
  std::string link;                  // the tunnel's interface ("" when none)
  std::vector<std::string> servers;  // our servers
  std::vector<std::string> domains;  // routing domains of the link
};

class HVXDNSBackend {
 public:
  virtual ~HVXDNSBackend() = default;
  // primary: the primary interface; link: the tunnel's interface ("" when none).
  virtual HVXDNSView read(const std::string& primary, const std::string& link) = 0;
  // Makes the resolver hold the plan; links that held settings of ours before and are not the
  // plan's link lose them.
  virtual void apply(const HVXDNSPlan& plan, const std::vector<std::string>& previous_links) = 0;
  // Takes back every setting of ours: the resolver file's block, the links' settings.
  virtual void sweep(const std::vector<std::string>& links) = 0;
  // Whether servers of ours show in the resolver without a tunnel link (the resolver file), so
  // that a server missing there was taken out by someone else.
  virtual bool showsUnlinkedServers() const = 0;
};

// The block of ours in the resolver file at path (a link's target is written; a file mounted
// over the path is written in place).
std::unique_ptr<HVXDNSBackend> hvx_dns_backend_resolv_conf(std::string path);
// systemd-resolved through the resolvectl program at that fixed path (argv, no environment).
std::unique_ptr<HVXDNSBackend> hvx_dns_backend_resolved(std::string resolvectl);
// Whether the resolver file is a link into resolved's run folder.
bool hvx_resolved_manages(const std::string& resolv_conf, const std::string& run_folder);

// Parses resolvectl's "dns" or "domain" listing: the entries of the "Global:" line (link "")
// or of the line of one link ("Link 3 (utun1): ...").
std::vector<std::string> hvx_resolvectl_entries(const std::string& listing,
                                                const std::string& link);
