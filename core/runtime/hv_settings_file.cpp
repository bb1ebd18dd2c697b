// The settings file: the user's values for the keys below, read once at start of the
// application. The table lists every key a deployment may set; README.md shows it with the
// defaults.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime/hv_file.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"

namespace {

// The kind decides which JSON type Apply accepts for a key and how that value is turned into the
// stored text.
enum class Kind { kText, kBool, kList, kNumber };

struct Key {
  const char* name;
  Kind kind;
};

// Kept in the order of README.md's table.
constexpr Key kKeys[] = {
    {"ssl_verify_peer", Kind::kBool},
    {"ssl_server_pass_phrase", Kind::kText},
    {"private_dir", Kind::kText},
    {"aes_cbc_fixed_key", Kind::kText},
    {"aes_cbc_fixed_iv", Kind::kText},
    {"sm4_default_key", Kind::kText},
    {"tunnel_bypass_addresses", Kind::kList},
    {"dns_uncached_host", Kind::kText},
    {"dns_ipinfo_hosts", Kind::kList},
    {"dock_fallback_resolvers", Kind::kList},
    {"dns_public_resolver", Kind::kText},
    {"heartbeat_interval_seconds", Kind::kNumber},
    {"crypt_buffer_password", Kind::kText},
    {"net_connect_timeout", Kind::kNumber},
    {"net_data_timeout", Kind::kNumber},
    {"httpd_idle_timeout", Kind::kNumber},
    {"httpd_request_timeout", Kind::kNumber},
    {"httpd_max_connections", Kind::kNumber},
    {"httpd_workers", Kind::kNumber},
    {"httpd_queue", Kind::kNumber},
    {"core_port_max_connections", Kind::kNumber},
    {"core_port_head_max", Kind::kNumber},
    {"core_port_body_max", Kind::kNumber},
    {"core_port_pending_max", Kind::kNumber},
    {"gateway_client_type", Kind::kText},
    {"session_pinned_gateway_hosts", Kind::kList},
    {"session_pinned_gateway_suffixes", Kind::kList},
    {"split_dns_customer_hosts", Kind::kList},
    {"split_dns_customer_suffixes", Kind::kList},
    {"app_store_lookup_host", Kind::kText},
    {"url_session_ca_file", Kind::kText},
    {"tools_ipinfo_hosts", Kind::kList},
    {"netinfo_sites", Kind::kList},
    {"netinfo_ipinfo_hosts", Kind::kList},
    {"keychain_service", Kind::kText},
    {"keychain_timeout_seconds", Kind::kNumber},
    {"HVXIsAutoLoginFlag", Kind::kBool},
    {"login_probe_hosts", Kind::kList},
    {"endpoint_signing_tool", Kind::kText},
    {"network_settings_command", Kind::kList},
    {"update_manifest_path", Kind::kText},
    {"update_download_path", Kind::kText},
    {"vpnservice_allowed_origins", Kind::kList},
    {"gateway_pinned_fingerprints", Kind::kList},
};

// The limit is compared with the size fstat reports, before anything is read.
constexpr off_t kMaxFileSize = 1 << 20;

// Linear search with an exact, case-sensitive match, so "SSL_verify_peer" counts as unknown.
const Key* FindKey(const std::string& name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

void Report(const char* format, const char* what, const char* detail) {
  HVLogPrint(HV_LOG_WARN, HV_LOG_TAG_OPS, format, what, detail);
}

// Only a file and folder of this user that no other account can change (or, for the file,
// read) are trusted: the file may hold keys.
bool Trusted(const struct stat& st, const char* path) {
  if (!S_ISREG(st.st_mode)) {
    Report("[settings] Refused %s: %s", path, "not a regular file");
    return false;
  }
  // 0066 covers group and other read and write: 0600 and 0400 pass, 0644 fails, and execute bits
  // are not looked at.
  if (st.st_uid != geteuid() || (st.st_mode & 0066) != 0) {
    Report("[settings] Refused %s: %s", path,
           "it must belong to this user and no other account may read or write it (mode 0600)");
    return false;
  }
  return true;
}

// lstat does not follow a link, so a folder that is a link is not a directory and is refused. Root
// may own the folder, and only group and other write (0022) are checked. A folder that cannot be
// examined is refused without a report.
bool TrustedFolder(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
      (st.st_mode & 0022) != 0) {
    Report("[settings] Refused the folder %s: %s", folder.c_str(),
           "it must belong to this user and no other account may write it");
    return false;
  }
  return true;
}

// The text of a list value: an array of texts joined by ",", or one text as it is. Empty texts
// keep their places: some lists are read by position.
bool ListText(const HVJSON& value, std::string* out) {
  // A single string is kept as it stands, including any commas in it.
  if (value.is_string()) {
    *out = value.get_ref<const std::string&>();
    return true;
  }
  if (!value.is_array()) return false;
  out->clear();
  bool first = true;
  // ["a","","b"] gives "a,,b" and [] gives "". One item that is not a string rejects the whole
  // list.
  for (const HVJSON& item : value.get_ref<const HVJSONArray&>()) {
    if (!item.is_string()) return false;
    if (!first) out->push_back(',');
    first = false;
    *out += item.get_ref<const std::string&>();
  }
  return true;
}

// Used both when loading and when storing: the value takes effect in memory at once. Returns
// false, after a report, for an unknown key or a value of the wrong type.
bool Apply(const std::string& name, const HVJSON& value) {
  const Key* key = FindKey(name);
  if (key == nullptr) {
    Report("[settings] Skipped the unknown key \"%s\"%s", name.c_str(), "");
    return false;
  }
  std::string text;
  switch (key->kind) {
    case Kind::kBool:
      if (!value.is_boolean()) break;
      HVSettings::SetBool(name, *value.get_ptr<const bool*>());
      return true;
    case Kind::kText:
      if (!value.is_string()) break;
      HVSettings::SetString(name, value.get_ref<const std::string&>());
      return true;
    case Kind::kList:
      if (!ListText(value, &text)) break;
      HVSettings::SetString(name, text);
      return true;
    case Kind::kNumber: {
      // The pointer is null for text and for a number with a fraction such as 2.5. The range is 1
      // to 2147483647, so 30 is stored as "30", while 0 and 2147483648 are refused.
      const auto* number = value.get_ptr<const HVJSON::number_integer_t*>();
      if (number == nullptr || *number < 1 || *number > 0x7FFFFFFF) break;
      HVSettings::SetString(name, std::to_string(*number));
      return true;
    }
  }
  Report("[settings] Skipped the key \"%s\": %s", name.c_str(),
         key->kind == Kind::kBool     ? "the value must be true or false"
         : key->kind == Kind::kText   ? "the value must be a text"
         : key->kind == Kind::kNumber ? "the value must be a whole number from 1"
                                      : "the value must be a list of texts");
  return false;
}

// "settings.json" gives ".", "/x" gives "/", and "/a/b/c.json" gives "/a/b".
std::string FolderOf(const char* path) {
  std::string folder(path);
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
}

// The whole file, or false when it is missing, untrusted or unreadable; missing tells which.
bool ReadTrusted(const char* path, std::string* text, bool* missing = nullptr) {
  const std::string folder = FolderOf(path);
  // With O_NOFOLLOW, opening a link fails with an error other than ENOENT, so it is reported. With
  // O_NONBLOCK, a FIFO at the path cannot stall the open; it is then refused as not a regular
  // file.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only ENOENT counts as missing, which is the one case StoreFileValue may create the file in.
    if (missing != nullptr) *missing = errno == ENOENT;
    if (errno != ENOENT) Report("[settings] Could not open %s:%s", path, HVSystem::ErrorText(0));
    return false;
  }
  struct stat st;
  // The checks use the descriptor already opened, so the object judged is the one that gets read.
  // They stop at the first failure: the file, then its folder.
  bool ok = fstat(fd, &st) == 0 && Trusted(st, path) && TrustedFolder(folder);
  if (ok && st.st_size > kMaxFileSize) {
    Report("[settings] Refused %s: %s", path, "larger than 1 MiB");
    ok = false;
  }
  if (ok) {
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // A short read or an error stops the loop. The text is cut to the bytes received and still
    // counts as read, e.g. when the file shrank after fstat.
    while (got < text->size()) {
      const ssize_t n = read(fd, text->data() + got, text->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text->resize(got);
  }
  close(fd);
  return ok;
}

}  // namespace

// A null or empty path, a missing file or an untrusted file gives false. Only a file that is
// present but refused or unreadable is reported.
bool HVSettings::LoadFile(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::string text;
  if (!ReadTrusted(path, &text)) return false;
  return LoadText(text, path);
}

// Keys are applied one by one, so one bad key does not stop the rest: {"ssl_verify_peer": true,
// "foo": 1} sets one value, logs "Loaded 1 value(s)" and returns true.
bool HVSettings::LoadText(std::string_view text, const char* origin) {
  const char* name = origin != nullptr ? origin : "the settings";
  HVJSON root;
  std::string error;
  // A root that is not an object fails here too. The generic message is used whenever the parser
  // left no error text.
  if (!hv_json_parse_text(root, text, error) || !root.is_object()) {
    Report("[settings] Ignored %s: %s", name,
           error.empty() ? "the file must hold one JSON object" : error.c_str());
    return false;
  }
  size_t taken = 0;
  for (const auto& [key, value] : root.get_ref<const HVJSONObject&>()) {
    if (Apply(key, value)) ++taken;
  }
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[settings] Loaded %zu value(s) from %s", taken, name);
  return true;
}

std::string HVSettings::UserFilePath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is ignored and HOME is tried instead.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/ostrelle/settings.json";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/ostrelle/settings.json";
  // An empty path makes LoadFile and StoreFileValue return false.
  return std::string();
}

bool HVSettings::LoadUserFile() {
  const std::string path = UserFilePath();
  return LoadFile(path.c_str());
}

bool HVSettings::StoreFileValue(const char* path, const std::string& key,
                                std::string_view json_value) {
  HVJSON value;
  std::string error;
  // The key is applied in memory before the path or the file is looked at. Every later failure,
  // even a null path, leaves the new value in effect for this process but not on disk.
  if (!hv_json_parse_text(value, json_value, error) || !Apply(key, value)) return false;
  if (path == nullptr || *path == '\0') return false;
  // The other keys of the file are kept, so a file we cannot read whole is never replaced.
  std::string text;
  bool missing = false;
  // Starts as an empty object, which is what a missing file gets written from.
  HVJSON root = HVJSONObject();
  // Three cases: a readable file must parse as an object, a present but refused file is left
  // alone, and a missing file gets its folder created.
  if (ReadTrusted(path, &text, &missing)) {
    if (!hv_json_parse_text(root, text, error) || !root.is_object()) {
      Report("[settings] Left %s as it is: %s", path,
             "it does not hold one JSON object, so the new value is kept only until the end");
      return false;
    }
  } else if (!missing) {
    Report("[settings] Left %s as it is: %s", path, "the value is kept only until the end");
    return false;
  } else {
    std::string why;
    if (!HVFile::MakePrivateDirs(FolderOf(path), &why)) {
      Report("[settings] Could not write %s: %s", path, why.c_str());
      return false;
    }
  }
  // Only this key is added or replaced. The parsed JSON is written rather than the stored text, so
  // a list given as ["a","b"] stays an array in the file.
  root.get_ref<HVJSONObject&>()[key] = value;
  const std::string out = hv_json_dump(root) + "\n";
  if (!HVFile::WriteFile(path, out.data(), out.size())) {
    Report("[settings] Could not write %s:%s", path, HVSystem::ErrorText(0));
    return false;
  }
  return true;
}

bool HVSettings::StoreUserValue(const std::string& key, std::string_view json_value) {
  const std::string path = UserFilePath();
  return StoreFileValue(path.c_str(), key, json_value);
}

bool HVSettings::StoreUserBool(const std::string& key, bool value) {
  // Passed as JSON text, which Apply accepts only for keys of the boolean kind.
  return StoreUserValue(key, value ? "true" : "false");
}
