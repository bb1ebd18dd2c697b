/*
 * Wraps POSIX calls for folders, file checks, reads and writes. Reads go through ReadChunks, which
 * announces the size, streams 16384-byte chunks and ends with a (null, 0) call; Read and
 * MD5HashHex are callbacks on it. Writes take one of two paths. AppendFile opens through
 * OpenPrivate, which checks the opened descriptor itself, while WriteFile fills an
 * HVFileReplacement that Commit renames over the target. Handles are held by unique_ptr with
 * closer types, so leaving the scope closes them.
 */
#include "core/runtime/hv_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"

namespace {

constexpr size_t kHVChunkSize = 16384;

// write may take fewer bytes than asked, so the rest is written again; EINTR retries and any other
// error gives false.
bool hv_write_all(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

struct HVFileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

struct HVDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct HVMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool HVFile::MakeDirs(const char* path, mode_t mode) {
  if (path == nullptr || *path == '\0' || access(path, F_OK) == 0) return false;
  const char* slash = strrchr(path, '/');
  if (slash != nullptr && slash > path) {
    const std::string parent(path, static_cast<size_t>(slash - path));
    // Parents are made first. A failure there is not checked; the mkdir below then fails and gives
    // false.
    if (access(parent.c_str(), F_OK) != 0) MakeDirs(parent.c_str(), mode);
  }
  return mkdir(path, mode & 0700) == 0;
}

namespace {

// Why a folder on the way to a private one cannot be trusted, or "" when it can. The private
// folder itself must be ours and writable by no one else; a folder above it may be ours or
// root's, and writable by others only when sticky (others cannot then move our entries).
std::string hv_untrusted_reason(const std::string& path, const struct stat& st, bool last) {
  if (!S_ISDIR(st.st_mode)) return "'" + path + "' is not a folder";
  const bool ours = st.st_uid == geteuid();
  // Above the last folder, root's ownership is accepted. A sticky bit excuses group or other write
  // access only there, as with a root-owned 1777 folder.
  if (!ours && (last || st.st_uid != 0)) {
    return "'" + path + "' belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
    return "'" + path + "' is writable by group or others";
  }
  return "";
}

}  // namespace

bool HVFile::MakePrivateDirs(const std::string& given, std::string* why) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string reason;
  if (path.empty() || path[0] != '/') reason = "'" + path + "' is not an absolute path";
  // Checks each prefix that ends before a '/' or at the end: "/home/u/app/" is trimmed, then
  // "/home", "/home/u" and "/home/u/app" are checked, stopping at the first reason.
  for (size_t pos = 1; reason.empty() && pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // "//"
    const std::string part = path.substr(0, pos);
    struct stat st;
    if (stat(part.c_str(), &st) != 0) {
      // Only a missing entry is made, and EEXIST covers one made meanwhile. stat runs again so
      // that the check sees what is there now.
      if (errno != ENOENT || (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) ||
          stat(part.c_str(), &st) != 0) {
        reason = "'" + part + "' cannot be made: " + strerror(errno);
        break;
      }
    }
    reason = hv_untrusted_reason(part, st, pos == path.size());
  }
  if (why != nullptr) *why = reason;
  return reason.empty();
}

std::string HVFile::HomeDir() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no set limit, and 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return "";
  }
  return found->pw_dir;
}

bool HVFile::Exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

uint64_t HVFile::FileSize(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t HVFile::FileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

const char* HVFile::BaseName(const char* path) {
  if (path == nullptr) return nullptr;
  if (const char* slash = strrchr(path, '/')) return slash + 1;
  if (const char* backslash = strrchr(path, '\\')) return backslash + 1;
  return path;
}

void HVFile::RemoveTree(const char* path) {
  if (path == nullptr || *path == '\0') return;
  // Ends here for an empty folder and for any other rmdir failure, a non-folder included; only
  // ENOTEMPTY goes on to empty the folder.
  if (rmdir(path) == 0 || errno != ENOTEMPTY) return;
  std::unique_ptr<DIR, HVDirCloser> dir(opendir(path));
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // The whole name, never a cut one that could name another file.
    const std::string child = std::string(path) + "/" + entry->d_name;
    struct stat st;
    // lstat: a link to a folder is removed as a link, not followed out of the tree.
    if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      RemoveTree(child.c_str());
    } else {
      unlink(child.c_str());
    }
  }
  // The directory stream is closed before the final rmdir.
  dir.reset();
  rmdir(path);
}

int HVFile::OpenPrivate(const char* path, int flags) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK until the file is known to be regular: a FIFO planted here must not hang us.
  const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  // The checks use the descriptor, so they judge the file that was opened, not whatever the name
  // points to later.
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    err = EPERM;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    err = errno;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    err = errno;
  }
  // errno is kept apart because close may change it.
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool HVFile::AppendFile(const char* path, const void* data, size_t length) {
  const int fd = OpenPrivate(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return false;
  if (data != nullptr && length > 0) hv_write_all(fd, data, length);
  close(fd);
  return true;
}

bool HVFile::WriteFile(const char* path, const void* data, size_t length) {
  HVFileReplacement file(path);
  if (data != nullptr && length > 0) file.Write(data, length);
  return file.Commit();
}

HVFileReplacement::HVFileReplacement(const char* path) {
  if (path == nullptr || *path == '\0') return;
  target_ = path;
  // mkostemp replaces the XXXXXX in temp_ in place. On failure temp_ is cleared, so Drop unlinks
  // nothing.
  temp_ = target_ + ".XXXXXX";
  fd_ = mkostemp(temp_.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd_ < 0) temp_.clear();
}

HVFileReplacement::~HVFileReplacement() {
  Drop();
}

bool HVFileReplacement::Write(const void* data, size_t length) {
  if (fd_ < 0) return false;
  // ok_ stays false after a failed write, and later writes are skipped. Null data with a nonzero
  // length counts as a failure.
  if (ok_ && length > 0) ok_ = data != nullptr && hv_write_all(fd_, data, length);
  return ok_;
}

bool HVFileReplacement::Commit() {
  if (fd_ < 0) return false;
  // fsync before rename puts the new bytes on disk before the target's name points at them. A
  // failed close also counts as a failure.
  bool ok = ok_ && fsync(fd_) == 0;
  if (close(fd_) != 0) ok = false;
  fd_ = -1;
  if (ok && rename(temp_.c_str(), target_.c_str()) == 0) {
    // The temporary name now belongs to the target, so it is cleared and the destructor's Drop
    // does not unlink that name.
    temp_.clear();
    return true;
  }
  Drop();
  return false;
}

// A second call finds fd_ at -1 and temp_ empty and does nothing.
void HVFileReplacement::Drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

uint64_t HVFile::ReadChunks(const char* path, const HVFileChunkCallback& callback) {
  uint64_t total = 0;
  struct stat st;
  if (path != nullptr && stat(path, &st) == 0) {
    // The announce call runs only when stat succeeds, and its return value is ignored.
    callback(nullptr, static_cast<uint64_t>(st.st_size));
    std::unique_ptr<FILE, HVFileCloser> file(fopen(path, "rbe"));
    if (file) {
      auto chunk = std::make_unique<unsigned char[]>(kHVChunkSize + 1);
      for (;;) {
        const size_t n = fread(chunk.get(), 1, kHVChunkSize, file.get());
        if (n == 0) break;
        total += n;
        if (!callback(chunk.get(), n)) break;
        // A short read at end of file stops without another fread; a zero-byte read also ends the
        // loop.
        if (n < kHVChunkSize && feof(file.get())) break;
      }
    }
  }
  callback(nullptr, 0);
  return total;
}

bool HVFile::Read(const char* path, HVByteBuffer& out) {
  uint64_t announced = 0;
  uint64_t position = 0;
  // Example: stat reports 100 bytes and the file has grown to 120 by reading time. 100 bytes are
  // copied, position ends at 120 and the length stays 100.
  const uint64_t total = ReadChunks(path, [&](const unsigned char* data, uint64_t length) {
    if (data == nullptr) {
      if (length != 0) {
        out.Resize(length);
        announced = length;
        position = 0;
      }
      return true;
    }
    // Bytes of a file that grew since stat are left out.
    if (position < announced) {
      const uint64_t room = announced - position;
      memcpy(out.Data() + position, data, length < room ? length : room);
    }
    position += length;
    return true;
  });
  // A failed stat or an empty file leaves announced at 0, and the buffer is emptied.
  if (announced == 0) out.Resize(0);
  return total != 0 && total == position;
}

void HVFile::MD5HashHex(const char* path, char* out) {
  if (out == nullptr) return;
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digest_length = 0;
  std::unique_ptr<EVP_MD_CTX, HVMdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1) {
    ReadChunks(path, [&](const unsigned char* data, uint64_t length) {
      if (data != nullptr) EVP_DigestUpdate(ctx.get(), data, length);
      return true;
    });
    EVP_DigestFinal_ex(ctx.get(), digest, &digest_length);
  }
  // The 16 MD5 bytes become 32 hex digits and a zero.
  hv_hex_encode(digest, out, 16, true);
}
