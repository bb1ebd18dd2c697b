/*
 * Keeps the helper's own part of the store as a JSON file in a folder that must be a directory
 * owned by the effective uid and not writable by group or others. read opens the file without
 * following links, checks its owner and mode, and reads it up to a size cap. parse then rebuilds
 * the state member by member from emptyState, dropping anything of the wrong type. update prepares
 * the folder, takes an exclusive flock on a separate lock file with a bounded wait, then reads,
 * lets the caller change the state and writes it back. The lock is held until the descriptor
 * closes. The owner helpers store uids per section under "owners", and an absent owner means root.
 */
#include "helper/netconfig/hvx_store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/runtime/hv_file.h"
#include "helper/netconfig/hvx_syslog.h"

namespace {

// A file bigger than this is refused whole, and the caller falls back to the empty state.
constexpr size_t kMaxStateBytes = 4 * 1024 * 1024;
// A lock that another process holds longer than this is given up on (logged).
constexpr auto kLockWait = std::chrono::seconds(10);

// Owned by us and writable by no one else.
bool Trusted(const struct stat& st) {
  // The file must belong to the effective uid, and its group-write and other-write bits must both
  // be clear; other mode bits are not checked.
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAll(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is retried, not treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    // The limit is checked after each append, so at most one buffer beyond the cap is read before
    // giving up.
    if (out->size() > kMaxStateBytes) return false;
  }
}

bool LockWithin(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // A non-blocking attempt lets the loop enforce its own deadline; it retries every millisecond
    // while the lock is busy or the call was interrupted.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Any other flock error fails at once, without waiting out the deadline.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A recorded uid; large ones come back from the parser as doubles.
bool UidOf(const HVJSON& value, uid_t* uid) {
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  // The value must be a whole number from 0 to UINT32_MAX. For example, 1000.0 gives 1000, while
  // 1.5, -1 and NaN are all rejected.
  if (!(d >= 0 && d <= UINT32_MAX) || d != static_cast<double>(static_cast<int64_t>(d))) {
    return false;
  }
  *uid = static_cast<uid_t>(d);
  return true;
}

}  // namespace

HVXStoreFile::HVXStoreFile(std::string folder) : folder_(std::move(folder)) {}

uid_t hvx_store_owner(const HVJSON& state, const char* section, const std::string& name) {
  const HVJSON* owner =
      hv_json_find(hv_json_get_obj(hv_json_get_obj(state, "owners"), section), name.c_str());
  uid_t uid = 0;
  // A missing owner and an owner that is not a valid uid both read as 0, which is root.
  return owner != nullptr && UidOf(*owner, &uid) ? uid : 0;
}

void hvx_store_set_owner(HVJSON& state, const char* section, const std::string& name, uid_t uid) {
  HVJSON& owners = state["owners"];
  // A missing or non-object "owners" member, or section, is replaced by an empty object before the
  // uid is written.
  if (!owners.is_object()) owners = HVJSON::object();
  HVJSON& of_section = owners[section];
  if (!of_section.is_object()) of_section = HVJSON::object();
  // The uid is stored as a signed 64-bit integer, which UidOf reads back.
  of_section[name] = static_cast<int64_t>(uid);
}

void hvx_store_forget_owner(HVJSON& state, const char* section, const std::string& name) {
  HVJSON& owners = state["owners"];
  if (!owners.is_object()) return;
  auto it = owners.find(section);
  if (it == owners.end() || !it->is_object()) return;
  it->erase(name);
  // An empty section goes, so that a store emptied of entries reads as the empty state.
  if (it->empty()) owners.erase(it);
}

HVJSON HVXStoreFile::emptyState() {
  // This state has all four top-level members, so parse and callers can index them without
  // checking first.
  return {{"keys", HVJSON::object()},
          {"dns_appends", HVJSON::object()},
          {"resolved_links", HVJSON::array()},
          {"owners", HVJSON::object()}};
}

HVJSON HVXStoreFile::parse(std::string_view text) {
  HVJSON parsed;
  std::string error;
  if (!hv_json_parse_text(parsed, text, error) || !parsed.is_object()) {
    hvx_syslog("[info ][store]store.json is not a store (%s); starting empty",
               error.empty() ? "not an object" : error.c_str());
    return emptyState();
  }
  // The parse starts from the empty state, so a missing member reads as empty. Members other than
  // these four are discarded without setting dropped.
  HVJSON state = emptyState();
  bool dropped = false;
  const HVJSON* keys = hv_json_find(parsed, "keys");
  if (keys != nullptr && keys->is_object()) {
    // Values under "keys" are copied whole; only the container's type is checked.
    state["keys"] = *keys;
  } else {
    dropped = dropped || keys != nullptr;
  }
  const HVJSON* appends = hv_json_find(parsed, "dns_appends");
  if (appends != nullptr && appends->is_object()) {
    for (const auto& [service, servers] : appends->items()) {
      if (!servers.is_array()) {
        dropped = true;
        continue;
      }
      // Each valid service gets a fresh list holding only its string servers. For example, {"wg0":
      // ["a", 5]} keeps ["a"] and sets dropped.
      HVJSON& kept = state["dns_appends"][service] = HVJSON::array();
      for (const HVJSON& s : servers) {
        if (s.is_string()) kept.push_back(s);
        dropped = dropped || !s.is_string();
      }
    }
  } else {
    dropped = dropped || appends != nullptr;
  }
  const HVJSON* links = hv_json_find(parsed, "resolved_links");
  dropped = dropped || (links != nullptr && !links->is_array());
  // Non-string links are dropped one by one. A "resolved_links" member that is not an array is
  // counted as dropped.
  for (const HVJSON& link : hv_json_get_arr(parsed, "resolved_links")) {
    if (link.is_string()) state["resolved_links"].push_back(link);
    dropped = dropped || !link.is_string();
  }
  const HVJSON* owners = hv_json_find(parsed, "owners");
  dropped = dropped || (owners != nullptr && !owners->is_object());
  // Owners are read only for the three known sections. Other sections under "owners" vanish
  // without being counted as dropped.
  for (const char* section : {HVX_STORE_KEYS, HVX_STORE_DNS_APPENDS, HVX_STORE_RESOLVED_LINKS}) {
    const HVJSON& owners_of = hv_json_get_obj(hv_json_get_obj(parsed, "owners"), section);
    for (const auto& [name, value] : owners_of.items()) {
      uid_t uid = 0;
      const bool valid = UidOf(value, &uid);
      // An invalid uid drops only that entry's owner record, so the entry itself then reads as
      // root's.
      if (valid) hvx_store_set_owner(state, section, name, uid);
      dropped = dropped || !valid;
    }
  }
  if (dropped) hvx_syslog("[info ][store]store.json: members of the wrong type dropped");
  return state;
}

bool HVXStoreFile::prepareFolder() const {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the folder path fails the directory check
  // below.
  if (lstat(folder_.c_str(), &st) != 0) {
    // Another writer may create it at the same moment; what counts is that it exists after.
    if (errno == ENOENT) HVFile::MakeDirs(folder_.c_str(), 0700);
    if (lstat(folder_.c_str(), &st) != 0) {
      hvx_syslog("[info ][store]cannot create %s:%s", folder_.c_str(), strerror(errno));
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode) || !Trusted(st)) {
    hvx_syslog("[info ][store]%s is not a private folder of ours; not used", folder_.c_str());
    return false;
  }
  return true;
}

HVJSON HVXStoreFile::read() const {
  const std::string path = folder_ + "/store.json";
  // O_NOFOLLOW makes a link named store.json fail to open. Such a failure is logged and the empty
  // state is used. A missing file is the normal first run and is not logged.
  FdCloser fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT)
      hvx_syslog("[info ][store]cannot read %s:%s", path.c_str(), strerror(errno));
    return emptyState();
  }
  struct stat st {};
  // The descriptor already open is checked, so the file examined is the one that will be read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st)) {
    hvx_syslog("[info ][store]%s is not a private file of ours; starting empty", path.c_str());
    return emptyState();
  }
  std::string text;
  if (!ReadAll(fd.get(), &text)) {
    hvx_syslog("[info ][store]%s cannot be read whole; starting empty", path.c_str());
    return emptyState();
  }
  return parse(text);
}

bool HVXStoreFile::update(const std::function<bool(HVJSON& state)>& change) {
  if (!prepareFolder()) return false;
  const std::string lock_path = folder_ + "/store.lock";
  // The lock file is separate from store.json, so replacing store.json does not disturb the lock.
  FdCloser lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0 || !LockWithin(lock.get())) {
    hvx_syslog("[info ][store]cannot lock %s:%s", lock_path.c_str(), strerror(errno));
    return false;
  }
  // The state is read only after the lock is held, so a change made by another process under the
  // same lock is seen.
  HVJSON state = read();
  // change decides whether anything is written; returning false leaves the file untouched.
  if (change(state)) {
    const std::string text = hv_json_dump(state);
    const std::string path = folder_ + "/store.json";
    // A failed write is only logged, and update still returns true.
    if (!HVFile::WriteFile(path.c_str(), text.data(), text.size())) {
      hvx_syslog("[info ][store]cannot write %s:%s", path.c_str(), strerror(errno));
    }
  }
  return true;  // the lock goes with the descriptor
}
