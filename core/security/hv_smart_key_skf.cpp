// Driver of the SKF token interface (GM/T 0016).

#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/security/hv_smart_key.h"

namespace {

// A name list buffer: the room the library may fill plus zero bytes it cannot reach.
struct NameList {
  char data[HV_SKF_NAME_LIST_LEN + 2] = {};
  // Goes in as the room the library may fill and comes back as the length it used. Names reads no
  // further than the smaller of the two.
  HV_SKF_ULONG length = HV_SKF_NAME_LIST_LEN;

  std::vector<std::string> Names() const {
    return hv_smart_key_name_list(data, HV_SKF_NAME_LIST_LEN, length);
  }
  const char* First() const { return data; }
};

// Some SD-card tokens must be told to release the card before the device is disconnected.
constexpr const char* kSdCardLibrary = "libZD_sdcard_api.so";

}  // namespace

HVSmartKeySKF::HVSmartKeySKF(const char* file, const char* pin, const char* app,
                             const char* container)
    : HVSmartKey(file, pin, app, container) {}

// Closing in the derived destructor happens while the library is still loaded, because the base
// destructor unloads it afterwards. The Close methods accept unset handles and functions, so this
// also works after a failed load.
HVSmartKeySKF::~HVSmartKeySKF() {
  CloseAll();
}

// Every name is looked up even after one is missing, so each missing function is logged in one
// pass. Only SKF_GetDevInfo may be absent, and OpenDevice checks it before use.
bool HVSmartKeySKF::BindSymbols() {
  bool ok = true;
  auto bind = [&](auto& fn, const char* name, bool required) {
    // The generic lambda takes the target type from the member it is given, so one helper fills
    // every function pointer.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(LookupSymbol(name));
    if (fn == nullptr && required) ok = false;
  };
  bind(EnumDev_, "SKF_EnumDev", true);
  bind(ConnectDev_, "SKF_ConnectDev", true);
  bind(GetDevInfo_, "SKF_GetDevInfo", false);
  bind(DisConnectDev_, "SKF_DisConnectDev", true);
  bind(EnumApplication_, "SKF_EnumApplication", true);
  bind(OpenApplication_, "SKF_OpenApplication", true);
  bind(CloseApplication_, "SKF_CloseApplication", true);
  bind(VerifyPIN_, "SKF_VerifyPIN", true);
  bind(EnumContainer_, "SKF_EnumContainer", true);
  bind(OpenContainer_, "SKF_OpenContainer", true);
  bind(CloseContainer_, "SKF_CloseContainer", true);
  bind(GetContainerType_, "SKF_GetContainerType", true);
  bind(ExportCertificate_, "SKF_ExportCertificate", true);
  bind(ECCSignData_, "SKF_ECCSignData", true);
  bind(RSASignData_, "SKF_RSASignData", true);
  bind(DigestInit_, "SKF_DigestInit", true);
  bind(Digest_, "SKF_Digest", true);
  return ok;
}

int HVSmartKeySKF::OnLoadLib() {
  HVElapsedLogger elapsed(logger_.Tag(), "%sHVSmartKeySKF::OnLoadLib", logger_.Prefix());
  SetLastError(HV_SMART_KEY_OK);
  if (!BindSymbols()) {
    elapsed.Error("could not bind the necessary API symbols");
    return HV_SMART_KEY_ERR_LOAD;
  }
  elapsed.Trace("bind the necessary symbols succeeded");

  NameList devices;
  // On return, devices.length holds the length the library used, and Names stays within it.
  HV_SKF_ULONG result = EnumDev_(1, devices.data, &devices.length);
  std::vector<std::string> names = devices.Names();
  // A list whose first name is empty counts as no device, even when the call reports success.
  if (result != 0 || devices.length == 0 || names.empty()) {
    elapsed.Error("invoked SKF_EnumDev() failed: result=0x%08X, name_len=%d, name[0]=%s", result,
                  static_cast<int>(devices.length), names.empty() ? "" : names[0].c_str());
    return HV_SMART_KEY_ERR_DEVICE;
  }
  elapsed.Trace("invoked SKF_EnumDev() succeeded: name_len=%d, name[0]=%s",
                static_cast<int>(devices.length), names[0].c_str());

  for (const std::string& name : names) {
    result = ConnectDev_(name.c_str(), &dev_);
    elapsed.Trace("invoked SKF_ConnectDev('%s') %s: result=0x%08X", name.c_str(),
                  hv_smart_key_outcome(result), result);
    // CloseDevice resets dev_ after a failed connect, so the next name starts from a null handle.
    if (result != 0) {
      CloseDevice();
      continue;
    }
    // Only the first device that connects is used.
    return OpenDevice(name.c_str());
  }
  // Reached only when no device connects; a device that connects but fails later returns its own
  // code from OpenDevice.
  return HV_SMART_KEY_ERR_DEVICE;
}

// Records the device name and serial, then tries each application of the device until one opens
// with the PIN and holds a usable container. The last application's code is returned. Example: a
// first application rejecting the PIN (-6) and a second without containers (-5) give -5.
int HVSmartKeySKF::OpenDevice(const char* name) {
  std::snprintf(dev_name_, sizeof(dev_name_), "%s", name);
  // Emptied first, so a missing or failing SKF_GetDevInfo leaves no serial behind.
  serial_[0] = '\0';
  if (GetDevInfo_ != nullptr) {
    uint8_t info[HV_SKF_DEVINFO_ROOM] = {};
    HV_SKF_ULONG result = GetDevInfo_(dev_, info);
    logger_.Trace("invoked SKF_GetDevInfo() %s: result=0x%08X", hv_smart_key_outcome(result),
                  result);
    if (result == 0) {
      // The field is 32 bytes with no room for a terminator.
      const char* serial = reinterpret_cast<const char*>(info + HV_SKF_DEVINFO_SERIAL_OFFSET);
      size_t n = strnlen(serial, HV_SKF_DEVINFO_SERIAL_LEN);
      std::memcpy(serial_, serial, n);
      serial_[n] = '\0';
    }
  }

  NameList apps;
  HV_SKF_ULONG result = EnumApplication_(dev_, apps.data, &apps.length);
  std::vector<std::string> names = apps.Names();
  if (result != 0 || names.empty()) {
    logger_.Error("invoked SKF_EnumApplication() failed: result=0x%08X, name_len=%d, name[0]=%s",
                  result, static_cast<int>(apps.length), names.empty() ? "" : names[0].c_str());
    return HV_SMART_KEY_ERR_APPLICATION;
  }
  logger_.Trace("invoked SKF_EnumApplication() succeeded: name_len=%d, name[0]=%s",
                static_cast<int>(apps.length), names[0].c_str());
  int code = HV_SMART_KEY_ERR_APPLICATION;
  for (const std::string& app : names) {
    code = OpenApp(app.c_str());
    if (code == HV_SMART_KEY_OK) break;
    // Drops the failed application's handle before the next OpenApplication reuses app_.
    CloseApp();
  }
  return code;
}

// The requested application and container names do not steer the choice: every listed name is
// tried. app_name_ and container_name_ are overwritten only when a container opens.
int HVSmartKeySKF::OpenApp(const char* name) {
  HVElapsedLogger elapsed(logger_.Tag(), "%sHVSmartKeySKF::OpenApp '%s'", logger_.Prefix(), name);
  HV_SKF_ULONG result = OpenApplication_(dev_, name, &app_);
  elapsed.Trace("invoked SKF_OpenApplication() %s: result=0x%08X", hv_smart_key_outcome(result),
                result);
  // An application that does not open is an application failure, not a certificate one.
  if (result != 0) return HV_SMART_KEY_ERR_APPLICATION;

  const char* masked = hv_smart_key_mask_pin(pin_);
  elapsed.Trace("invoking SKF_VerifyPIN('%s')", masked);
  HV_SKF_ULONG retries = 0;
  result = VerifyPIN_(app_, HV_SKF_USER_PIN, pin_, &retries);
  elapsed.Trace("invoked SKF_VerifyPIN('%s') %s: result=0x%08X, lefts=%d", masked,
                hv_smart_key_outcome(result), result, static_cast<int>(retries));
  // A rejected PIN ends only this application's attempt; OpenDevice goes on to offer the same PIN
  // to the next application.
  if (result != 0) return HV_SMART_KEY_ERR_PIN;

  NameList containers;
  result = EnumContainer_(app_, containers.data, &containers.length);
  std::vector<std::string> names = containers.Names();
  if (result != 0 || names.empty()) {
    elapsed.Error("invoked SKF_EnumContainer() failed: result=0x%08X, name_len=%d, name[0]=%s",
                  result, static_cast<int>(containers.length),
                  names.empty() ? "" : names[0].c_str());
    elapsed.Error("detect container failed: cann't find any valid container");
    return HV_SMART_KEY_ERR_CONTAINER;
  }
  elapsed.Trace("invoked SKF_EnumContainer() succeeded: name_len=%d, name[0]=%s",
                static_cast<int>(containers.length), names[0].c_str());
  // The first container whose signing certificate exports and converts wins; each one that fails
  // is closed first.
  for (const std::string& container : names) {
    if (OpenContainer(container.c_str()) == HV_SMART_KEY_OK) {
      std::snprintf(app_name_, sizeof(app_name_), "%s", name);
      std::snprintf(container_name_, sizeof(container_name_), "%s", container.c_str());
      return HV_SMART_KEY_OK;
    }
    CloseContainer();
  }
  elapsed.Error("detect container failed: cann't find any valid container");
  return HV_SMART_KEY_ERR_CONTAINER;
}

// Takes the signing certificate in two calls: the first, with a null buffer, only asks for the
// size, and the second fills a buffer of that size.
int HVSmartKeySKF::OpenContainer(const char* name) {
  HVElapsedLogger elapsed(logger_.Tag(), "%sHVSmartKeySKF::OpenContainer '%s'", logger_.Prefix(),
                          name);
  HV_SKF_ULONG result = OpenContainer_(app_, name, &container_);
  elapsed.Trace("invoked SKF_OpenContainer() %s: result=0x%08X", hv_smart_key_outcome(result),
                result);
  if (result != 0) return HV_SMART_KEY_ERR_CONTAINER;

  HV_SKF_ULONG length = 0;
  result = ExportCertificate_(container_, HV_SKF_CERT_SIGN, nullptr, &length);
  elapsed.Trace(
      "invoked SKF_ExportCertificate(sign, len) length only %s: result=0x%08X, length=%ld",
      hv_smart_key_outcome(result), result, static_cast<long>(length));
  // A reported size outside 1 to 65535 is not used as a buffer length and ends as -7.
  if (result == 0 && length >= 1 && length <= 65535) {
    // Reset before the call, whose result is not checked, so a type the library does not write
    // falls to the RSA path in Sign.
    container_type_ = 0;
    GetContainerType_(container_, &container_type_);
    std::vector<uint8_t> der(length);
    HV_SKF_ULONG got = length;
    result = ExportCertificate_(container_, HV_SKF_CERT_SIGN, der.data(), &got);
    elapsed.Trace("invoked SKF_ExportCertificate() %s: type=%ld, result=0x%08X, length=%ld",
                  hv_smart_key_outcome(result), static_cast<long>(container_type_), result,
                  static_cast<long>(got));
    // got must not exceed the buffer just allocated, because StoreCertificate reads got bytes from
    // it.
    if (result == 0 && got <= length) {
      bool ok = StoreCertificate(der.data(), got);
      elapsed.Trace("converts certificate format DER->PEM: pem_len=%ld, result=%s",
                    static_cast<long>(cert_.Length()),
                    ok ? "succeeded" : "failed: PEM length is too short");
      return ok ? HV_SMART_KEY_OK : HV_SMART_KEY_ERR_CERTIFICATE;
    }
    ClearCertificate();
  }
  elapsed.Error("detect certificate failed: cann't find any valid certificate");
  return HV_SMART_KEY_ERR_CERTIFICATE;
}

int HVSmartKeySKF::Sign(HVByteBuffer& out, const void* data, size_t length) {
  HVElapsedLogger elapsed(logger_.Tag(), "%s Signing Buffer", logger_.Prefix());
  // A null pointer is accepted only with length 0, so an empty message can still be signed;
  // without an open container nothing can sign.
  if (container_ == nullptr || (data == nullptr && length != 0)) {
    return HV_SMART_KEY_ERR_SIGNATURE;
  }
  // The ECC path hashes in this process with SM3, and every other container type has the token
  // hash the data.
  if (container_type_ == HV_SKF_CONTAINER_ECC) return SignECC(out, data, length);
  return SignRSA(out, data, length);
}

int HVSmartKeySKF::SignECC(HVByteBuffer& out, const void* data, size_t length) {
  uint8_t digest[32];
  // Only the 32-byte digest, not the data, is sent to the token.
  DigestSM3(data, length, digest);
  HV_SKF_ECC_SIGNATURE signature{};
  HV_SKF_ULONG result = ECCSignData_(container_, digest, sizeof(digest), &signature);
  if (result != 0) {
    logger_.Warn("invoked SKF_ECCSignData() first time failed, try again: result=0x%08X", result);
    // Cleared before the single retry so no bytes from the failed call reach the result.
    signature = HV_SKF_ECC_SIGNATURE{};
    result = ECCSignData_(container_, digest, sizeof(digest), &signature);
  }
  logger_.Trace("invoked SKF_ECCSignData() %s: result=0x%08X", hv_smart_key_outcome(result),
                result);
  if (result != 0) return HV_SMART_KEY_ERR_SIGNATURE;
  // Each 64-byte field holds its 32-byte value right-aligned.
  uint8_t rs[64];
  std::memcpy(rs, signature.r + 32, 32);
  std::memcpy(rs + 32, signature.s + 32, 32);
  // r followed by s, 64 bytes in all, become 128 hex characters.
  PutHex(out, rs, sizeof(rs));
  return HV_SMART_KEY_OK;
}

int HVSmartKeySKF::SignRSA(HVByteBuffer& out, const void* data, size_t length) {
  // Refused above UINT32_MAX before the length is narrowed to HV_SKF_ULONG for SKF_Digest.
  if (length > UINT32_MAX) return HV_SMART_KEY_ERR_SIGNATURE;
  HV_SKF_HANDLE hash = nullptr;
  // The hash runs on the device through a handle from SKF_DigestInit, with algorithm
  // HV_SKF_ALG_SHA256.
  HV_SKF_ULONG result = DigestInit_(dev_, HV_SKF_ALG_SHA256, nullptr, nullptr, 0, &hash);
  logger_.Trace("invoked SKF_DigestInit() %s: result=0x%08X", hv_smart_key_outcome(result), result);
  if (result != 0) return HV_SMART_KEY_ERR_SIGNATURE;

  uint8_t digest[1024] = {};
  // Room on entry, digest length on return; a zero or oversized answer is refused below.
  HV_SKF_ULONG digest_len = sizeof(digest);
  result = Digest_(hash, static_cast<const uint8_t*>(data), static_cast<HV_SKF_ULONG>(length),
                   digest, &digest_len);
  logger_.Trace("invoked SKF_Digest() %s: result=0x%08X, ulDataLen=%d, pulHashLen=%d",
                hv_smart_key_outcome(result), result, static_cast<int>(length),
                static_cast<int>(digest_len));
  if (result != 0 || digest_len == 0 || digest_len > sizeof(digest)) {
    return HV_SMART_KEY_ERR_SIGNATURE;
  }

  uint8_t signature[1024] = {};
  HV_SKF_ULONG signature_len = sizeof(signature);
  result = RSASignData_(container_, digest, digest_len, signature, &signature_len);
  if (result != 0) {
    logger_.Warn("invoked SKF_RSASignData() first time failed, try again: result=0x%08X", result);
    // Restored to the full room because the first call may have changed it.
    signature_len = sizeof(signature);
    result = RSASignData_(container_, digest, digest_len, signature, &signature_len);
  }
  logger_.Trace("invoked SKF_RSASignData() %s: result=0x%08X, pulSignLen=%d",
                hv_smart_key_outcome(result), result, static_cast<int>(signature_len));
  if (result != 0 || signature_len == 0 || signature_len > sizeof(signature)) {
    return HV_SMART_KEY_ERR_SIGNATURE;
  }
  // As long as the token's signature, whatever the key size.
  PutHex(out, signature, signature_len);
  return HV_SMART_KEY_OK;
}

void HVSmartKeySKF::CloseContainer() {
  // The function pointer is checked as well, since this can run after binding left it null. The
  // handle is always reset, so a second call does nothing.
  if (container_ != nullptr && CloseContainer_ != nullptr) CloseContainer_(container_);
  container_ = nullptr;
}

void HVSmartKeySKF::CloseApp() {
  if (app_ != nullptr && CloseApplication_ != nullptr) CloseApplication_(app_);
  app_ = nullptr;
}

void HVSmartKeySKF::CloseDevice() {
  // Compared with the whole stored path, ignoring case, so only a library given by exactly this
  // file name matches. Its UnInitialize runs before the disconnect and is looked up directly, so
  // its absence is not logged.
  if (lib_ != nullptr && strcasecmp(lib_file_, kSdCardLibrary) == 0) {
    dlerror();
    auto uninitialize = reinterpret_cast<void (*)()>(dlsym(lib_, "UnInitialize"));
    if (uninitialize != nullptr) {
      logger_.Trace("Closing device funds symbol UnInitialize()");
      uninitialize();
    }
  }
  if (dev_ != nullptr && DisConnectDev_ != nullptr) DisConnectDev_(dev_);
  dev_ = nullptr;
}
