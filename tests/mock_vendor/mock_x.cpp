// Test vendor library of the second token interface (functions X_*), backed by the software
// token of mock_token.cpp. Its container always holds the SM2 key.

#include <cstring>
#include <string>

#include "tests/mock_vendor/mock_token.h"

namespace {

using ULONG = uint32_t;
// Every failure returns kFail; a wrong PIN has no code of its own.
constexpr ULONG kOk = 0;
constexpr ULONG kFail = 0xE0000001;

// Heap records behind the handles. As in the SKF library, an open logs "+kind" and a close logs
// "-kind".
struct Device {
  ULONG index;
};
struct Container {
  std::string name;
};
struct Key {
  int usage;
};

// Copies a text field the way the vendor does: no terminator when the text fills the room.
ULONG put_text(const std::string& text, bool unterminated, char* out, ULONG* len) {
  // There is no length query, because a null out or len fails. Text longer than *len fails with
  // *len unchanged instead of being cut. Otherwise only the text bytes are copied, and no zero is
  // written after them. Example: a 32-character serial in a 40-byte room is copied as 32 bytes
  // with *len 32, or as the serial plus 8 'T's when unterminated.
  if (out == nullptr || len == nullptr) return kFail;
  std::string value = text;
  if (unterminated && value.size() < *len) value.append(*len - value.size(), 'T');
  if (value.size() > *len) return kFail;
  std::memcpy(out, value.data(), value.size());
  *len = static_cast<ULONG>(value.size());
  return kOk;
}

}  // namespace

#define MOCK_EXPORT extern "C" __attribute__((visibility("default")))

// Devices are addressed by index, so only the count is returned; present is just logged.
MOCK_EXPORT ULONG X_EnumDEV(ULONG present, ULONG* count) {
  MockConfig cfg = mock_config();
  mock_record("X_EnumDEV " + std::to_string(present));
  if (count == nullptr || cfg.Fails("device")) return kFail;
  *count = static_cast<ULONG>(cfg.devices.size());
  return kOk;
}

MOCK_EXPORT ULONG X_ConnectDEV(void** dev, ULONG index) {
  MockConfig cfg = mock_config();
  mock_record("X_ConnectDEV " + std::to_string(index));
  // index must be below the number of configured devices.
  if (dev == nullptr || index >= cfg.devices.size() || cfg.Fails("connect")) return kFail;
  *dev = new Device{index};
  mock_record("+device");
  return kOk;
}

MOCK_EXPORT ULONG X_GetDEVInfo(void* dev, ULONG item, char* value, ULONG* len) {
  MockConfig cfg = mock_config();
  mock_record("X_GetDEVInfo " + std::to_string(item));
  if (dev == nullptr || cfg.Fails("devinfo")) return kFail;
  // Item 0 is the label and item 7 the serial; any other item fails.
  if (item == 0) return put_text(cfg.label, cfg.unterminated, value, len);
  if (item == 7) return put_text(cfg.serial, cfg.unterminated, value, len);
  return kFail;
}

MOCK_EXPORT ULONG X_DisConnectDEV(void* dev) {
  mock_record("X_DisConnectDEV");
  if (dev != nullptr) mock_record("-device");
  delete static_cast<Device*>(dev);
  return dev != nullptr ? kOk : kFail;
}

MOCK_EXPORT ULONG X_VerifyPIN(void* dev, ULONG user, const char* pin, ULONG pin_len,
                              ULONG* retries) {
  MockConfig cfg = mock_config();
  mock_record("X_VerifyPIN " + std::to_string(user) + " " + std::to_string(pin_len));
  // Only user 1 is accepted.
  if (dev == nullptr || user != 1 || pin == nullptr) return kFail;
  // The PIN is counted, not terminated: compare exactly pin_len bytes.
  std::string given(pin, pin_len);
  return mock_verify_pin(cfg, given.c_str(), retries) ? kOk : kFail;
}

MOCK_EXPORT ULONG X_EnumContainer(void* dev, char* names, ULONG* len) {
  MockConfig cfg = mock_config();
  mock_record("X_EnumContainer");
  if (dev == nullptr || len == nullptr || cfg.Fails("container")) return kFail;
  return mock_name_list(cfg.containers, cfg.unterminated, names, len);
}

MOCK_EXPORT ULONG X_OpenContainer(void* dev, const char* name, void** container) {
  MockConfig cfg = mock_config();
  mock_record(std::string("X_OpenContainer ") + (name ? name : "(null)"));
  // A null name is rejected before bad_containers.count(name), which would otherwise build a
  // std::string from null.
  if (dev == nullptr || name == nullptr || container == nullptr || cfg.bad_containers.count(name)) {
    return kFail;
  }
  if (!mock_listed(cfg, cfg.containers, name)) return kFail;
  *container = new Container{name};
  mock_record("+container");
  return kOk;
}

MOCK_EXPORT ULONG X_CloseContainer(void* dev, void* container) {
  mock_record("X_CloseContainer");
  if (container != nullptr) mock_record("-container");
  // The container is freed even when dev is null, though the call then returns kFail.
  delete static_cast<Container*>(container);
  return dev != nullptr && container != nullptr ? kOk : kFail;
}

MOCK_EXPORT ULONG X_GetAsymmetricKeyHandle(void* dev, void* container, ULONG usage, void** key) {
  MockConfig cfg = mock_config();
  mock_record("X_GetAsymmetricKeyHandle " + std::to_string(usage));
  // Only usage 2 is accepted, and the container plays no part beyond being non-null.
  if (dev == nullptr || container == nullptr || key == nullptr || usage != 2 || cfg.Fails("key")) {
    return kFail;
  }
  *key = new Key{static_cast<int>(usage)};
  mock_record("+key");
  return kOk;
}

MOCK_EXPORT ULONG X_ReleaseAsymmetricKeyHandle(void* dev, void* key) {
  mock_record("X_ReleaseAsymmetricKeyHandle");
  if (key != nullptr) mock_record("-key");
  delete static_cast<Key*>(key);
  return dev != nullptr && key != nullptr ? kOk : kFail;
}

MOCK_EXPORT ULONG X_ECCSign(void* dev, void* key, const uint8_t* digest, ULONG digest_len,
                            uint8_t* sig, ULONG* sig_len) {
  MockConfig cfg = mock_config();
  mock_record("X_ECCSign " + std::to_string(digest_len) + " " +
              std::to_string(sig_len ? *sig_len : 0));
  if (dev == nullptr || key == nullptr || digest == nullptr || digest_len != 32 || sig == nullptr ||
      sig_len == nullptr) {
    return kFail;
  }
  if (cfg.Fails("signature") || mock_take_sign_once(cfg)) return kFail;
  // Signs with the sm2 key whatever key the configuration names. It returns r and s concatenated
  // in 64 bytes rather than a signature record.
  MockConfig sm2 = cfg;
  sm2.key = "sm2";
  std::vector<uint8_t> rs = mock_sign_sm2(sm2, digest, digest_len);
  // A room under 64 bytes fails after signing, with *sig_len unchanged and any "sign_once" already
  // used up.
  if (rs.size() != 64 || *sig_len < rs.size()) return kFail;
  std::memcpy(sig, rs.data(), rs.size());
  *sig_len = static_cast<ULONG>(rs.size());
  return kOk;
}

MOCK_EXPORT ULONG X_ExportUserCert(void* dev, void* container, ULONG kind, uint8_t* cert,
                                   ULONG* len) {
  MockConfig cfg = mock_config();
  mock_record("X_ExportUserCert " + std::to_string(kind));
  // Only kind 2 is accepted, and a null cert fails, so there is no length query.
  if (dev == nullptr || container == nullptr || cert == nullptr || len == nullptr || kind != 2 ||
      cfg.Fails("certificate")) {
    return kFail;
  }
  // As with signing, the sm2 certificate is exported whatever key is configured.
  MockConfig sm2 = cfg;
  sm2.key = "sm2";
  std::vector<uint8_t> der = mock_certificate(sm2);
  if (der.empty() || der.size() > *len) return kFail;
  std::memcpy(cert, der.data(), der.size());
  *len = static_cast<ULONG>(der.size());
  return kOk;
}
