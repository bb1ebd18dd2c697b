#pragma once
// Hardware tokens (USB keys, crypto cards) reached through a vendor library loaded at run time.
// Two library interfaces are driven: SKF (GM/T 0016, functions SKF_*) and a second vendor
// interface (functions X_*). HVSmartKey::Instance finds the first library named in
// "smartkeys.json" (current directory) whose token opens with the PIN, and keeps that driver for
// the life of the process. A PIN never reaches a log line or an error text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_log.h"
#include "core/security/hv_smart_key_vendor.h"

// Result codes of the drivers and of HVSmartKey::LastError.
enum {
  HV_SMART_KEY_OK = 0,
  HV_SMART_KEY_ERR_LOAD = -1,         // library not loadable or incomplete
  HV_SMART_KEY_ERR_UNSUPPORTED = -2,  // not supported
  HV_SMART_KEY_ERR_DEVICE = -3,
  HV_SMART_KEY_ERR_APPLICATION = -4,
  HV_SMART_KEY_ERR_CONTAINER = -5,
  HV_SMART_KEY_ERR_PIN = -6,
  HV_SMART_KEY_ERR_CERTIFICATE = -7,
  HV_SMART_KEY_ERR_SIGN_KEY = -8,
  HV_SMART_KEY_ERR_SIGNATURE = -9,
};

// The driver's English log text of a code ("" for 0 and for codes outside 0..-9).
const char* hv_smart_key_error_text(int code);
// The text the core commands answer for a failed token, blanks included (" PIN 码错误 ");
// "" for 0, positive codes and codes below -9.
const char* hv_smart_key_error_message(int code);

// What a log line shows in place of a PIN: "(none)" when empty, else "******".
const char* hv_smart_key_mask_pin(const char* pin);

// The names of a vendor name list: each ends at a zero byte and the list at an empty name, and
// nothing is read beyond the reported length or the room of the buffer, so a list the library
// left unterminated stays bounded.
std::vector<std::string> hv_smart_key_name_list(const char* list, size_t room, size_t length);

// One library that HVSmartKey::Instance tries.
struct HV_SMART_KEY_LIB {
  uint32_t type;   // 1: X_ interface; anything else: SKF
  char file[128];  // path or file name for dlopen (at most 127 characters)
};
constexpr uint32_t HV_SMART_KEY_TYPE_X = 1;

// The abstract driver: one library, one device, application and container.
class HVSmartKey {
 public:
  // The process's token driver: the existing one (arguments then unused), or the first
  // candidate library that opens with the PIN. Null with LastError -6 for an empty PIN, or
  // with the last candidate's code; no candidate at all leaves 0. Any argument may be null.
  static HVSmartKey* Instance(const char* pin, const char* app, const char* container,
                              const char* oem);
  static int LastError();
  // Destroys the process's driver (closing the token and unloading its library), so that the
  // next Instance searches again. For tests; the system keeps its driver to the end.
  static void ReleaseForTesting();

  virtual ~HVSmartKey();
  HVSmartKey(const HVSmartKey&) = delete;
  HVSmartKey& operator=(const HVSmartKey&) = delete;

  // Signs data with the container's signing key; out receives the signature as lower-case hex
  // text. 0, -8 (no signing key) or -9.
  virtual int Sign(HVByteBuffer& out, const void* data, size_t length) = 0;
  virtual void CloseDevice() = 0;
  virtual void CloseApp() = 0;
  virtual void CloseContainer() = 0;

  // The signing certificate as PEM text; -7 when the driver holds none.
  int GetCertificate(HVByteBuffer& out) const;
  // Container, application, device, in this order.
  void CloseAll();

  const char* LibraryFile() const { return lib_file_; }
  const char* DeviceName() const { return dev_name_; }
  const char* AppName() const { return app_name_; }
  const char* ContainerName() const { return container_name_; }
  const char* SerialNumber() const { return serial_; }
  const char* Pin() const { return pin_; }
  const char* Oem() const { return oem_; }
  bool Loaded() const { return lib_ != nullptr; }

 protected:
  HVSmartKey(const char* file, const char* pin, const char* app, const char* container);

  // Binds the library's functions and opens device, application, container and certificate.
  virtual int OnLoadLib() = 0;
  // Runs OnLoadLib when the library loaded and logs the outcome; the last result otherwise.
  int Load();
  void SetOem(const char* oem);
  // dlsym that logs a missing function.
  void* LookupSymbol(const char* name);
  // Stores the PEM form of a DER certificate; false (and no certificate) when it is not one.
  bool StoreCertificate(const uint8_t* der, size_t length);
  void ClearCertificate();
  bool HasCertificate() const { return cert_.Length() > 32; }
  // SM3 of any number of bytes.
  static void DigestSM3(const void* data, size_t length, uint8_t digest[32]);
  // out := the bytes as lower-case hex text, length 2 * n.
  static void PutHex(HVByteBuffer& out, const uint8_t* bytes, size_t n);

  static void SetLastError(int code);

  void* lib_ = nullptr;
  char lib_file_[256] = {};
  HV_SKF_HANDLE dev_ = nullptr;
  HV_SKF_HANDLE app_ = nullptr;
  HV_SKF_HANDLE container_ = nullptr;
  char pin_[64] = {};
  char dev_name_[64] = {};
  char app_name_[64] = {};
  char container_name_[64] = {};
  char serial_[64] = {};
  HVByteBuffer cert_;
  HVLogger logger_;
  char oem_[256] = {};

  friend struct HVSmartKeySearch;
};

// Driver of the SKF interface (GM/T 0016).
class HVSmartKeySKF : public HVSmartKey {
 public:
  HVSmartKeySKF(const char* file, const char* pin, const char* app, const char* container);
  ~HVSmartKeySKF() override;

  int Sign(HVByteBuffer& out, const void* data, size_t length) override;
  void CloseDevice() override;
  void CloseApp() override;
  void CloseContainer() override;
  // 2: ECC (SM2); anything else is handled as RSA.
  uint32_t ContainerType() const { return container_type_; }

 protected:
  int OnLoadLib() override;

 private:
  bool BindSymbols();
  int OpenDevice(const char* name);
  int OpenApp(const char* name);
  int OpenContainer(const char* name);
  int SignECC(HVByteBuffer& out, const void* data, size_t length);
  int SignRSA(HVByteBuffer& out, const void* data, size_t length);

  HV_SKF_EnumDev EnumDev_ = nullptr;
  HV_SKF_ConnectDev ConnectDev_ = nullptr;
  HV_SKF_GetDevInfo GetDevInfo_ = nullptr;
  HV_SKF_DisConnectDev DisConnectDev_ = nullptr;
  HV_SKF_EnumApplication EnumApplication_ = nullptr;
  HV_SKF_OpenApplication OpenApplication_ = nullptr;
  HV_SKF_CloseApplication CloseApplication_ = nullptr;
  HV_SKF_VerifyPIN VerifyPIN_ = nullptr;
  HV_SKF_EnumContainer EnumContainer_ = nullptr;
  HV_SKF_OpenContainer OpenContainer_ = nullptr;
  HV_SKF_CloseContainer CloseContainer_ = nullptr;
  HV_SKF_GetContainerType GetContainerType_ = nullptr;
  HV_SKF_ExportCertificate ExportCertificate_ = nullptr;
  HV_SKF_ECCSignData ECCSignData_ = nullptr;
  HV_SKF_RSASignData RSASignData_ = nullptr;
  HV_SKF_DigestInit DigestInit_ = nullptr;
  HV_SKF_Digest Digest_ = nullptr;
  uint32_t container_type_ = 0;
};

// Driver of the second vendor interface (X_*): no application level, ECC signatures only.
class HVSmartKeyX : public HVSmartKey {
 public:
  HVSmartKeyX(const char* file, const char* pin, const char* app, const char* container);
  ~HVSmartKeyX() override;

  int Sign(HVByteBuffer& out, const void* data, size_t length) override;
  void CloseDevice() override;
  void CloseApp() override;
  void CloseContainer() override;

 protected:
  int OnLoadLib() override;

 private:
  bool BindSymbols();
  int OpenDevice(uint32_t index);
  int OpenContainer(const char* name);

  HV_X_EnumDEV EnumDEV_ = nullptr;
  HV_X_ConnectDEV ConnectDEV_ = nullptr;
  HV_X_GetDEVInfo GetDEVInfo_ = nullptr;
  HV_X_DisConnectDEV DisConnectDEV_ = nullptr;
  HV_X_VerifyPIN VerifyPIN_ = nullptr;
  HV_X_EnumContainer EnumContainer_ = nullptr;
  HV_X_OpenContainer OpenContainer_ = nullptr;
  HV_X_CloseContainer CloseContainer_ = nullptr;
  HV_X_GetAsymmetricKeyHandle GetAsymmetricKeyHandle_ = nullptr;
  HV_X_ReleaseAsymmetricKeyHandle ReleaseAsymmetricKeyHandle_ = nullptr;
  HV_X_ECCSign ECCSign_ = nullptr;
  HV_X_ExportUserCert ExportUserCert_ = nullptr;
  HV_X_HANDLE key_ = nullptr;
};

// Re-selects the token of the national-cipher TLS mode: HVSmartKey::Instance (pin, app,
// container); 0 when a driver is there, else HVSmartKey::LastError. The cipher is only logged.
int hv_ssl_smx_reset(const char* cipher, const char* container, const char* app, const char* pin);
