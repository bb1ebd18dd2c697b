// The resolver-file backend: our servers in one block at the end of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "helper/netconfig/hvx_dns_backend.h"
#include "helper/netconfig/hvx_resolv_conf.h"
#include "helper/netconfig/hvx_syslog.h"

namespace {

// Once more than 1 MiB has been read, ReadFile fails, so apply and sweep leave such a file alone.
constexpr size_t kMaxFileBytes = 1024 * 1024;

bool ReadFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file reads as empty and succeeds; Replace then fails at realpath, so the file is
  // never created here.
  if (fd < 0) return errno == ENOENT;  // no file: no servers
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxFileBytes) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Writing at explicit offsets from 0 ignores the descriptor's position; the ftruncate that
    // follows cuts off the tail of a longer old file.
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file mounted over its path cannot be renamed over: it is rewritten where it is.
bool WriteInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      WriteAll(fd, text) && ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
  close(fd);
  return ok;
}

bool IsMountRoot(const std::string& path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return false;
  }
  // The mount-root bit counts only when the kernel says it reports it; otherwise this is false and
  // the EBUSY of rename below catches a mounted file.
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Replaces the file's contents, keeping its owner and mode (every program reads it).
bool Replace(const std::string& path, const std::string& text) {
  char resolved[PATH_MAX];
  // realpath follows links, so a link's target is rewritten and the link itself stays.
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  const std::string target = resolved;
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (IsMountRoot(target)) return WriteInPlace(target, text);
  // The temporary file lies beside the target so that rename stays on one filesystem.
  std::string temp = target + ".halvlink.XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Mode and owner are copied onto the new file before it replaces the old one.
  bool ok = WriteAll(fd, text) && fchmod(fd, st.st_mode & 07777) == 0 &&
            fchown(fd, st.st_uid, st.st_gid) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), target.c_str()) == 0) return true;
  // errno is saved before unlink can change it; EBUSY means the target is a mount point and is
  // rewritten in place.
  const int saved = errno;
  unlink(temp.c_str());
  if (saved == EBUSY) return WriteInPlace(target, text);
  return false;
}

class ResolvConfBackend : public HVXDNSBackend {
 public:
  explicit ResolvConfBackend(std::string path) : path_(std::move(path)) {}

  HVXDNSView read(const std::string&, const std::string&) override {
    std::string text;
    // The result is ignored: an unreadable or oversized file gives whatever text was read before
    // the failure.
    ReadFile(path_, &text);
    return {HVXResolvConf::systemServers(text), HVXResolvConf::ourServers(text)};
  }

  void apply(const HVXDNSPlan& plan, const std::vector<std::string>&) override {
    std::string text;
    if (!ReadFile(path_, &text)) {
      hvx_syslog("[info ][dns]cannot read %s; left alone", path_.c_str());
      return;
    }
    // A server the system lists already needs no second line.
    const std::vector<std::string> system = HVXResolvConf::systemServers(text);
    std::vector<std::string> ours;
    for (const std::string& s : plan.servers) {
      bool listed = false;
      // Each plan server is checked against the system's list and against those already kept, so
      // both duplicates and servers the system names are dropped.
      for (const std::string& x : system) listed = listed || x == s;
      for (const std::string& x : ours) listed = listed || x == s;
      if (!listed) ours.push_back(s);
    }
    write(text, HVXResolvConf::withBlock(text, ours));
  }

  void sweep(const std::vector<std::string>&) override {
    std::string text;
    if (!ReadFile(path_, &text)) return;
    write(text, HVXResolvConf::withoutBlock(text));
  }

  bool showsUnlinkedServers() const override { return true; }

 private:
  void write(const std::string& before, const std::string& after) {
    // An unchanged text is not written again; the errno logged on failure is that of the last call
    // in Replace that failed.
    if (after == before) return;
    if (!Replace(path_, after)) {
      hvx_syslog("[info ][dns]cannot rewrite %s:%s", path_.c_str(), strerror(errno));
    }
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<HVXDNSBackend> hvx_dns_backend_resolv_conf(std::string path) {
  return std::make_unique<ResolvConfBackend>(std::move(path));
}

bool hvx_resolved_manages(const std::string& resolv_conf, const std::string& run_folder) {
  char target[PATH_MAX];
  if (realpath(resolv_conf.c_str(), target) == nullptr) return false;
  struct stat st {};
  // The path itself must be a link, and its fully resolved target must lie under the folder:
  // "/etc/resolv.conf" pointing to "/run/systemd/resolve/stub-resolv.conf" matches
  // "/run/systemd/resolve".
  if (lstat(resolv_conf.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string folder = run_folder;
  // The trailing slash added here keeps "/run/systemd/resolve2/x" from matching
  // "/run/systemd/resolve".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return std::string(target).compare(0, folder.size(), folder) == 0;
}
