/*
 * Keeps one tunnel slot per account with flock. take first locks slots.lock exclusively, so starts
 * run one at a time. While holding it, take refuses if another account's slot file is locked.
 * Otherwise it locks the account's own slot file; if that lock is busy, it sends SIGTERM to the
 * pid stored there and waits up to HVX_SLOT_WAIT_SECONDS. It then writes its own pid into the
 * file. The slot stays held as long as fd_ stays open. slots.lock is released before take returns
 * on every path.
 */
#include "helper/provider/hvx_tunnel_slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "helper/netconfig/hvx_store_file.h"

namespace {

// Takes the lock within HVX_SLOT_WAIT_SECONDS.
bool LockWithin(int fd, int how) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(HVX_SLOT_WAIT_SECONDS);
  for (;;) {
    // Non-blocking tries every 5 ms give the wait a deadline. EWOULDBLOCK and EINTR retry; any
    // other error fails at once.
    if (flock(fd, how | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ExeOf(const std::string& pid) {
  char buf[4096];
  // With "self", the link names this process's own executable. The " (deleted)" suffix, which
  // appears once the binary's file has been removed, is cut so that such a helper still matches.
  const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() &&
      exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe.resize(exe.size() - deleted.size());
  }
  return exe;
}

// Asks the account's earlier helper to end; the pid is checked to be this program, so that a
// pid reused by another process after the helper died is left alone.
void EndEarlier(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return;
  char* end = nullptr;
  // strtol stops at the newline that take writes after the pid. Zero, one, negatives, unparsable
  // text and this process's own pid are all ignored.
  const long pid = strtol(buf, &end, 10);
  if (pid <= 1 || pid == getpid()) return;
  const std::string exe = ExeOf(std::to_string(pid));
  if (!exe.empty() && exe == ExeOf("self")) kill(static_cast<pid_t>(pid), SIGTERM);
}

// The uid of a slot's file name; false for other names.
bool SlotUid(const std::string& name, uid_t* uid) {
  const std::string head = "tunnel.";
  const std::string tail = ".lock";
  // For example, "tunnel.501.lock" gives 501. "tunnel..lock" fails here because its length is
  // exactly that of head and tail.
  if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
  if (value > UINT32_MAX) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

// The uid of another account whose slot is held now, if any.
bool OtherHeld(const std::string& folder, uid_t uid, uid_t* other) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  while (const dirent* e = readdir(dir)) {
    uid_t owner = 0;
    if (!SlotUid(e->d_name, &owner) || owner == uid) continue;
    const int fd = openat(dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A shared lock refused with EWOULDBLOCK means some process holds the file exclusively. If the
    // shared lock is granted instead, closing the descriptor gives it back.
    held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (held) {
      *other = owner;
      break;
    }
  }
  closedir(dir);
  return held;
}

}  // namespace

HVXTunnelSlot::~HVXTunnelSlot() {
  if (fd_ >= 0) close(fd_);
}

std::string HVXTunnelSlot::take(uid_t uid) {
  // A second take while the slot is held returns "" and changes nothing.
  if (fd_ >= 0) return "";
  if (!HVXStoreFile(folder_).prepareFolder()) return folder_ + " cannot be used";
  const int order =
      open((folder_ + "/slots.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (order < 0 || !LockWithin(order, LOCK_EX)) {
    if (order >= 0) close(order);
    return "the tunnel slots cannot be locked";
  }
  std::string why;
  uid_t other = 0;
  const std::string path = folder_ + "/tunnel." + std::to_string(uid) + ".lock";
  if (OtherHeld(folder_, uid, &other)) {
    why = "a tunnel of uid " + std::to_string(other) + " is running";
  } else if (const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
             fd < 0) {
    why = path + " cannot be opened";
  } else {
    // A busy lock means the account's earlier helper, or its keeper, still holds the slot. It is
    // asked to end and then given the full wait.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) EndEarlier(fd);
    if (!LockWithin(fd, LOCK_EX)) {
      close(fd);
      why = "the running tunnel of uid " + std::to_string(uid) + " did not end";
    } else {
      const std::string pid = std::to_string(getpid()) + "\n";
      // The file is truncated first, so a shorter pid leaves no digits of a longer earlier one
      // behind it.
      if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The pid only lets a later start end this helper; the slot is held all the same.
      }
      fd_ = fd;
    }
  }
  close(order);
  return why;
}
