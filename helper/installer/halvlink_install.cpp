// halvlink-install: lays the set-user-ID copy of the tunnel helper. It runs as root through
// pkexec on the user's behalf, so it takes nothing from its command line or its environment:
// the shipped file and the copy's path are compiled in. Prints "succeeded" once the copy lies
// in place with the shipped file's digest; anything refused is said on standard error, status 1.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#if !defined(HVX_INSTALL_SOURCE) || !defined(HVX_INSTALL_TARGET)
#error "HVX_INSTALL_SOURCE and HVX_INSTALL_TARGET come from the build"
#endif

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (a late write error) is seen.
  bool closeChecked() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

int Refuse(const std::string& why) {
  fprintf(stderr, "halvlink-install: %s\n", why.c_str());
  return 1;
}

std::string Failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Only root can change it: owned by root, no write bit for group or others.
bool RootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from dir up to "/" must be root-only: anyone who can write one of them can swap
// what lies below it between our checks and our use.
bool FoldersRootOnly(std::string dir, std::string* why) {
  for (;;) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
      *why = Failed("cannot look at folder", dir);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *why = "not a folder: " + dir;
      return false;
    }
    if (!RootOnly(st)) {
      *why = "folder " + dir + " is not owned by root or is writable by group or others";
      return false;
    }
    if (dir == "/") return true;
    dir = Parent(dir);
  }
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdDeleter>;

// Reads in to its end, hashing it, and writes every byte to out when out is not -1.
bool CopyAndHash(int in, int out, std::string* digest) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return false;
    for (ssize_t done = 0; out >= 0 && done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  digest->assign(reinterpret_cast<const char*>(md), len);
  return true;
}

// A new file beside the target that nobody else can have opened or linked.
int CreateTemporary(int dir, const std::string& base, std::string* name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[8];
    if (getrandom(r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) return -1;
    char suffix[17];
    for (size_t i = 0; i < sizeof(r); ++i) snprintf(suffix + 2 * i, 3, "%02x", r[i]);
    *name = "." + base + "." + suffix;
    const int fd =
        openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int Install() {
  const std::string source = HVX_INSTALL_SOURCE;
  const std::string target = HVX_INSTALL_TARGET;
  const std::string folder = Parent(target);
  const std::string base = Base(target);
  if (geteuid() != 0) return Refuse("must run as root");
  umask(077);

  std::string why;
  if (!FoldersRootOnly(Parent(source), &why)) return Refuse("source refused: " + why);
  Fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0) return Refuse(Failed("cannot open source", source));
  if (fstat(in.get(), &st) != 0) return Refuse(Failed("cannot look at source", source));
  if (!S_ISREG(st.st_mode)) return Refuse("source " + source + " is not a regular file");
  if (!RootOnly(st)) {
    return Refuse("source " + source + " is not owned by root or is writable by group or others");
  }

  if (!FoldersRootOnly(folder, &why)) return Refuse("destination refused: " + why);
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return Refuse(Failed("cannot look at folder", folder));
  if ((vfs.f_flag & ST_NOSUID) != 0) {
    return Refuse("folder " + folder + " is on a nosuid mount: a set-user-ID copy would not work");
  }
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Refuse(Failed("cannot open folder", folder));

  std::string temporary;
  Fd out(CreateTemporary(dir.get(), base, &temporary));
  if (out.get() < 0) return Refuse(Failed("cannot create a new file in", folder));
  // From here on every refusal takes the temporary file away again.
  auto drop = [&](const std::string& message) {
    unlinkat(dir.get(), temporary.c_str(), 0);
    return Refuse(message);
  };
  std::string shipped;
  if (!CopyAndHash(in.get(), out.get(), &shipped)) return drop(Failed("cannot copy", source));
  // The owner comes first: changing it clears the set-user-ID bit.
  if (fsync(out.get()) != 0 || fchown(out.get(), 0, 0) != 0 || fchmod(out.get(), 04755) != 0 ||
      !out.closeChecked()) {
    return drop(Failed("cannot finish the copy in", folder));
  }
  if (renameat(dir.get(), temporary.c_str(), dir.get(), base.c_str()) != 0) {
    return drop(Failed("cannot put the copy at", target));
  }
  fsync(dir.get());

  Fd laid(openat(dir.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string digest;
  if (laid.get() < 0 || !CopyAndHash(laid.get(), -1, &digest) || digest != shipped) {
    unlinkat(dir.get(), base.c_str(), 0);
    return Refuse("the copy at " + target + " does not match " + source);
  }
  puts("succeeded");
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main() {
  return Install();
}
