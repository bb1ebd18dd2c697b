// Test vendor library of the SKF interface (GM/T 0016), backed by the software token of
// mock_token.cpp. Handles are heap records; LeakSanitizer reports any the driver fails to close.

#include <cstring>
#include <string>

#include "core/security/hv_smart_key_vendor.h"
#include "tests/mock_vendor/mock_token.h"

namespace {

using ULONG = uint32_t;
// Every failed call returns kFail, except a rejected PIN in SKF_VerifyPIN, which returns
// kPinIncorrect.
constexpr ULONG kOk = 0;
constexpr ULONG kFail = 0x0A000001;
constexpr ULONG kPinIncorrect = 0x0A000024;

#pragma pack(push, 1)
// Byte-packed like every record up to the pack pop, so DevInfo has exactly the offsets the
// assertion below checks.
struct Version {
  uint8_t major;
  uint8_t minor;
};
// The device-information record as GM/T 0016 lays it out.
struct DevInfo {
  Version version;
  char manufacturer[64];
  char issuer[64];
  char label[32];
  char serial[32];
  Version hw_version;
  Version firmware_version;
  ULONG alg_sym_cap;
  ULONG alg_asym_cap;
  ULONG alg_hash_cap;
  ULONG dev_auth_alg_id;
  ULONG total_space;
  ULONG free_space;
  ULONG max_ecc_buffer_size;
  ULONG max_buffer_size;
  uint8_t reserved[64];
};
#pragma pack(pop)
// version (2) + manufacturer (64) + issuer (64) + label (32) = 162; any padding the compiler added
// would break this.
static_assert(offsetof(DevInfo, serial) == 162);

// The caller's own record type: a sanitized caller checks the type of the function it calls.
using EccSignature = HV_SKF_ECC_SIGNATURE;

// Heap records behind the opaque handles. Each successful open allocates one and logs "+kind", and
// each close frees it and logs "-kind", so the test can pair the lines in mock_token.calls.
struct Device {
  std::string name;
};
struct Application {
  std::string name;
};
struct Container {
  std::string name;
};
struct Hash {
  std::string data;
};

}  // namespace

#define MOCK_EXPORT extern "C" __attribute__((visibility("default")))

// present is only logged. A null size fails; otherwise the name-list rules of mock_name_list
// apply, including the length query with null names.
MOCK_EXPORT ULONG SKF_EnumDev(int present, char* names, ULONG* size) {
  MockConfig cfg = mock_config();
  mock_record("SKF_EnumDev " + std::to_string(present));
  if (cfg.Fails("device") || size == nullptr) return kFail;
  return mock_name_list(cfg.devices, cfg.unterminated, names, size);
}

MOCK_EXPORT ULONG SKF_ConnectDev(const char* name, void** dev) {
  MockConfig cfg = mock_config();
  mock_record(std::string("SKF_ConnectDev ") + (name ? name : "(null)"));
  // mock_listed rejects a null name before bad_devices.count(name) runs, so no std::string is ever
  // built from null.
  if (cfg.Fails("connect") || !mock_listed(cfg, cfg.devices, name) || cfg.bad_devices.count(name) ||
      dev == nullptr)
    return kFail;
  *dev = new Device{name};
  mock_record("+device");
  return kOk;
}

MOCK_EXPORT ULONG SKF_GetDevInfo(void* dev, void* info) {
  MockConfig cfg = mock_config();
  mock_record("SKF_GetDevInfo");
  if (dev == nullptr || info == nullptr || cfg.Fails("devinfo")) return kFail;
  // Value-initialised, so every field not set below, issuer included, is zero.
  DevInfo rec{};
  rec.version = {1, 0};
  std::strncpy(rec.manufacturer, "Mock Maker", sizeof(rec.manufacturer));
  // The label is cut to 32 bytes and ends in a zero only when it is shorter than the field.
  std::memcpy(rec.label, cfg.label.data(), std::min(cfg.label.size(), sizeof(rec.label)));
  // The serial fills its field; GM/T 0016 leaves no room for a terminator.
  std::memcpy(rec.serial, cfg.serial.data(), std::min(cfg.serial.size(), sizeof(rec.serial)));
  rec.hw_version = {2, 0};
  // reserved is filled with 'R' rather than zero.
  std::memset(rec.reserved, 'R', sizeof(rec.reserved));
  std::memcpy(info, &rec, sizeof(rec));
  return kOk;
}

// Deleting null does nothing, so a null handle only returns kFail; "-device" is logged only for a
// real handle.
MOCK_EXPORT ULONG SKF_DisConnectDev(void* dev) {
  mock_record("SKF_DisConnectDev");
  if (dev != nullptr) mock_record("-device");
  delete static_cast<Device*>(dev);
  return dev != nullptr ? kOk : kFail;
}

MOCK_EXPORT ULONG SKF_EnumApplication(void* dev, char* names, ULONG* size) {
  MockConfig cfg = mock_config();
  mock_record("SKF_EnumApplication");
  if (dev == nullptr || size == nullptr || cfg.Fails("application")) return kFail;
  return mock_name_list(cfg.apps, cfg.unterminated, names, size);
}

MOCK_EXPORT ULONG SKF_OpenApplication(void* dev, const char* name, void** app) {
  MockConfig cfg = mock_config();
  mock_record(std::string("SKF_OpenApplication ") + (name ? name : "(null)"));
  if (dev == nullptr || app == nullptr || !mock_listed(cfg, cfg.apps, name) ||
      cfg.bad_apps.count(name)) {
    return kFail;
  }
  *app = new Application{name};
  mock_record("+app");
  return kOk;
}

MOCK_EXPORT ULONG SKF_CloseApplication(void* app) {
  mock_record("SKF_CloseApplication");
  if (app != nullptr) mock_record("-app");
  delete static_cast<Application*>(app);
  return app != nullptr ? kOk : kFail;
}

// Only PIN type 1 is accepted. A wrong PIN, or a right one after the retries have run out, gives
// kPinIncorrect; the remaining count goes to retries when it is non-null.
MOCK_EXPORT ULONG SKF_VerifyPIN(void* app, ULONG type, const char* pin, ULONG* retries) {
  MockConfig cfg = mock_config();
  mock_record("SKF_VerifyPIN " + std::to_string(type));
  if (app == nullptr || type != 1) return kFail;
  return mock_verify_pin(cfg, pin, retries) ? kOk : kPinIncorrect;
}

MOCK_EXPORT ULONG SKF_EnumContainer(void* app, char* names, ULONG* size) {
  MockConfig cfg = mock_config();
  mock_record("SKF_EnumContainer");
  if (app == nullptr || size == nullptr || cfg.Fails("container")) return kFail;
  return mock_name_list(cfg.containers, cfg.unterminated, names, size);
}

MOCK_EXPORT ULONG SKF_OpenContainer(void* app, const char* name, void** container) {
  MockConfig cfg = mock_config();
  mock_record(std::string("SKF_OpenContainer ") + (name ? name : "(null)"));
  if (app == nullptr || container == nullptr || !mock_listed(cfg, cfg.containers, name) ||
      cfg.bad_containers.count(name)) {
    return kFail;
  }
  *container = new Container{name};
  mock_record("+container");
  return kOk;
}

MOCK_EXPORT ULONG SKF_CloseContainer(void* container) {
  mock_record("SKF_CloseContainer");
  if (container != nullptr) mock_record("-container");
  delete static_cast<Container*>(container);
  return container != nullptr ? kOk : kFail;
}

// Not logged. The type follows the configured key: "sm2" gives 2, any other key gives 1.
MOCK_EXPORT ULONG SKF_GetContainerType(void* container, ULONG* type) {
  MockConfig cfg = mock_config();
  if (container == nullptr || type == nullptr) return kFail;
  *type = cfg.key == "sm2" ? 2 : 1;
  return kOk;
}

// Two-call pattern: a null cert asks only for the length, and the log line marks it " length"
// rather than " data". Only sign == 1 is accepted, and a missing certificate file counts as
// failure.
MOCK_EXPORT ULONG SKF_ExportCertificate(void* container, int sign, uint8_t* cert, ULONG* len) {
  MockConfig cfg = mock_config();
  mock_record("SKF_ExportCertificate " + std::to_string(sign) + (cert ? " data" : " length"));
  if (container == nullptr || len == nullptr || sign != 1 || cfg.Fails("certificate")) {
    return kFail;
  }
  std::vector<uint8_t> der = mock_certificate(cfg);
  if (der.empty()) return kFail;
  if (cert == nullptr) {
    *len = static_cast<ULONG>(der.size());
    return kOk;
  }
  // A buffer that is too small fails without reporting the needed size in *len.
  if (*len < der.size()) return kFail;
  std::memcpy(cert, der.data(), der.size());
  *len = static_cast<ULONG>(der.size());
  return kOk;
}

MOCK_EXPORT ULONG SKF_ECCSignData(void* container, const uint8_t* digest, ULONG len,
                                  EccSignature* sig) {
  MockConfig cfg = mock_config();
  mock_record("SKF_ECCSignData " + std::to_string(len));
  if (container == nullptr || sig == nullptr || digest == nullptr || len != 32) return kFail;
  // Short-circuit order: a configured "signature" failure returns before "sign_once" is used up.
  if (cfg.Fails("signature") || mock_take_sign_once(cfg)) return kFail;
  std::vector<uint8_t> rs = mock_sign_sm2(cfg, digest, len);
  if (rs.size() != 64) return kFail;
  // r and s go into bytes 32..63 of their fields; the memset leaves the leading 32 bytes of each
  // field zero.
  std::memset(sig, 0, sizeof(*sig));
  std::memcpy(sig->r + 32, rs.data(), 32);
  std::memcpy(sig->s + 32, rs.data() + 32, 32);
  return kOk;
}

// Logs the data length and the caller's room (0 when out_len is null). There is no length query,
// because a null out fails.
MOCK_EXPORT ULONG SKF_RSASignData(void* container, const uint8_t* data, ULONG len, uint8_t* out,
                                  ULONG* out_len) {
  MockConfig cfg = mock_config();
  mock_record("SKF_RSASignData " + std::to_string(len) + " " +
              std::to_string(out_len ? *out_len : 0));
  if (container == nullptr || data == nullptr || out == nullptr || out_len == nullptr) {
    return kFail;
  }
  if (cfg.Fails("signature") || mock_take_sign_once(cfg)) return kFail;
  std::vector<uint8_t> sig = mock_sign_rsa(cfg, data, len);
  // A signature longer than *out_len fails and leaves *out_len unchanged.
  if (sig.empty() || sig.size() > *out_len) return kFail;
  std::memcpy(out, sig.data(), sig.size());
  *out_len = static_cast<ULONG>(sig.size());
  return kOk;
}

// Only algorithm 4 is accepted, and the public key and ID are ignored apart from logging id_len.
// The new Hash is freed by SKF_Digest.
MOCK_EXPORT ULONG SKF_DigestInit(void* dev, ULONG alg, const void* /*pub*/, const uint8_t* /*id*/,
                                 ULONG id_len, void** hash) {
  MockConfig cfg = mock_config();
  mock_record("SKF_DigestInit " + std::to_string(alg) + " " + std::to_string(id_len));
  if (dev == nullptr || hash == nullptr || alg != 4 || cfg.Fails("digest")) return kFail;
  *hash = new Hash{};
  return kOk;
}

// One-shot digest: it also ends the hash handle, as the standard says.
MOCK_EXPORT ULONG SKF_Digest(void* hash, const uint8_t* data, ULONG len, uint8_t* out,
                             ULONG* out_len) {
  mock_record("SKF_Digest " + std::to_string(len));
  auto* h = static_cast<Hash*>(hash);
  // Null data is allowed only with zero length, which hashes the empty input.
  if (h == nullptr || out_len == nullptr || (data == nullptr && len != 0)) return kFail;
  std::vector<uint8_t> digest = mock_sha256(data, len);
  // The handle is freed before the output checks. A call that fails for a null or too-small out
  // has therefore still ended the handle, and the caller must not use it again.
  delete h;
  if (out == nullptr || *out_len < digest.size()) return kFail;
  std::memcpy(out, digest.data(), digest.size());
  *out_len = static_cast<ULONG>(digest.size());
  return kOk;
}
