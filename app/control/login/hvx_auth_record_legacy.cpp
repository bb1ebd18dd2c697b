// The property list older versions kept the record in, moved into the keychain item once.
#include <sys/stat.h>
#include <unistd.h>

#include "app/control/login/hvx_auth_record.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/plist/hv_plist.h"

bool HVXAuthRecord::migrateLegacyRecord() {
  const std::string path = HVMiscKit::configPathFilename("auth.plist");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    // Not a file of this user: neither trusted nor ours to delete.
    HVLog(2, "[info ][vpncli]The legacy login record is not a file of this user: left alone");
    return false;
  }
  std::string error;
  const std::optional<HVPlistValue> plist = hv_plist_read_file(path, &error);
  const HVJSON info = plist ? hv_plist_to_json(*plist) : HVJSON();
  if (info.is_object() && !info.empty() && !saveKCAuthInfo(info)) {
    // Deleting it now would lose the record: it is moved at a later start.
    HVLog(2, "[info ][vpncli]The legacy login record is kept: the keychain did not take it");
    return false;
  }
  if (!plist) HVLog(2, "[info ][vpncli]The legacy login record is unreadable (%s)", error.c_str());
  unlink(path.c_str());
  return info.is_object() && !info.empty();
}
