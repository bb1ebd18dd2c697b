// Driver of the second vendor token interface (functions X_*).

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/security/hv_smart_key.h"

namespace {

// A text item of X_GetDEVInfo, cut at the returned length and at the room of the field.
bool copy_info(char* out, size_t size, const char* value, HV_X_ULONG length) {
  // The scan for a terminator stops at the smaller of the returned length and HV_X_INFO_ROOM, so a
  // value with no terminator still ends inside the buffer. The result is then cut to fit out with
  // its terminator. For example, with length 40, no terminator and size 33, n becomes 40 and is
  // cut to 32, so out[32] gets the terminator. out must have room for at least one byte.
  size_t n = strnlen(value, length < HV_X_INFO_ROOM ? length : HV_X_INFO_ROOM);
  if (n >= size) n = size - 1;
  std::memcpy(out, value, n);
  out[n] = '\0';
  return true;
}

}  // namespace

// Only stores the arguments through the base class; no vendor call is made until OnLoadLib.
HVSmartKeyX::HVSmartKeyX(const char* file, const char* pin, const char* app, const char* container)
    : HVSmartKey(file, pin, app, container) {}

HVSmartKeyX::~HVSmartKeyX() {
  CloseAll();
}

bool HVSmartKeyX::BindSymbols() {
  bool ok = true;
  // Every symbol is looked up even after one fails, so all twelve members are set, either to the
  // function or to null. Each cast takes the member's own pointer type from decltype with the
  // reference removed. The Close* methods test their pointers for null because binding may have
  // been partial.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(LookupSymbol(name));
    if (fn == nullptr) ok = false;
  };
  bind(EnumDEV_, "X_EnumDEV");
  bind(ConnectDEV_, "X_ConnectDEV");
  bind(GetDEVInfo_, "X_GetDEVInfo");
  bind(DisConnectDEV_, "X_DisConnectDEV");
  bind(VerifyPIN_, "X_VerifyPIN");
  bind(EnumContainer_, "X_EnumContainer");
  bind(OpenContainer_, "X_OpenContainer");
  bind(CloseContainer_, "X_CloseContainer");
  bind(GetAsymmetricKeyHandle_, "X_GetAsymmetricKeyHandle");
  bind(ReleaseAsymmetricKeyHandle_, "X_ReleaseAsymmetricKeyHandle");
  bind(ECCSign_, "X_ECCSign");
  bind(ExportUserCert_, "X_ExportUserCert");
  return ok;
}

int HVSmartKeyX::OnLoadLib() {
  HVElapsedLogger elapsed(logger_.Tag(), "%sHVSmartKeyX::OnLoadLib", logger_.Prefix());
  SetLastError(HV_SMART_KEY_OK);
  if (!BindSymbols()) {
    elapsed.Error("bind symbols fail: could not lookup the necessary API functions");
    return HV_SMART_KEY_ERR_LOAD;
  }
  elapsed.Trace("bind the necessary symbols succeeded");

  HV_X_ULONG count = 0;
  // The first argument asks for present devices only. A count of zero is refused just like a
  // failed call.
  HV_X_ULONG result = EnumDEV_(1, &count);
  elapsed.Trace("invoked X_EnumDEV() %s: result=0x%08X, devcnt=%ld", hv_smart_key_outcome(result),
                result, static_cast<long>(count));
  if (result != 0 || count == 0) {
    elapsed.Error("failed: could not enumerate Device name");
    return HV_SMART_KEY_ERR_DEVICE;
  }
  for (HV_X_ULONG index = 0; index < count; ++index) {
    // ConnectDEV writes dev_. On failure, CloseDevice disconnects whatever handle the call left
    // and nulls dev_, so the next index starts clean.
    result = ConnectDEV_(&dev_, index);
    elapsed.Trace("invoked X_ConnectDEV('%ld') %s: result=0x%08X", static_cast<long>(index),
                  hv_smart_key_outcome(result), result);
    if (result != 0) {
      CloseDevice();
      continue;
    }
    // Only the first device that connects is used.
    return OpenDevice(index);
  }
  // Reached only when no index connected.
  return HV_SMART_KEY_ERR_DEVICE;
}

// The label and serial are informational: a failure of either is only traced and leaves the field
// as it was. The PIN and a usable container are required.
int HVSmartKeyX::OpenDevice(uint32_t /*index*/) {
  // One byte past the room, all zero, so a terminator always follows whatever the vendor writes.
  char info[HV_X_INFO_ROOM + 1] = {};
  HV_X_ULONG length = HV_X_INFO_ROOM;
  HV_X_ULONG result = GetDEVInfo_(dev_, HV_X_INFO_LABEL, info, &length);
  if (result == 0) copy_info(dev_name_, sizeof(dev_name_), info, length);
  logger_.Trace("invoked X_GetDEVInfo([0]label) %s: result=0x%08X, devname=%s",
                hv_smart_key_outcome(result), result, dev_name_);

  // Cleared so that bytes of the label cannot show up in the serial. length is reset because the
  // first call overwrote it.
  std::memset(info, 0, sizeof(info));
  length = HV_X_INFO_ROOM;
  result = GetDEVInfo_(dev_, HV_X_INFO_SERIAL, info, &length);
  logger_.Trace("invoked X_GetDEVInfo([7]serial) %s: result=0x%08X", hv_smart_key_outcome(result),
                result);
  if (result == 0) copy_info(serial_, sizeof(serial_), info, length);

  HV_X_ULONG retries = 0;
  // The PIN length is given explicitly and comes from strlen, so pin_ must be terminated.
  result = VerifyPIN_(dev_, HV_X_USER_PIN, pin_, static_cast<HV_X_ULONG>(strlen(pin_)), &retries);
  logger_.Trace("invoked X_VerifyPIN() %s: result=0x%08X, lefts=%ld", hv_smart_key_outcome(result),
                result, static_cast<long>(retries));
  if (result != 0) return HV_SMART_KEY_ERR_PIN;

  // Two zero bytes beyond the room stay untouched by the vendor, who is told only
  // HV_X_NAME_LIST_LEN.
  char list[HV_X_NAME_LIST_LEN + 2] = {};
  length = HV_X_NAME_LIST_LEN;
  result = EnumContainer_(dev_, list, &length);
  logger_.Trace("invoked X_EnumContainer() %s: result=0x%08X, len=%ld",
                hv_smart_key_outcome(result), result, static_cast<long>(length));
  std::vector<std::string> names = hv_smart_key_name_list(list, HV_X_NAME_LIST_LEN, length);
  if (result != 0 || length == 0 || names.empty()) {
    logger_.Error("failed: could not enumerate Container name");
    return HV_SMART_KEY_ERR_CONTAINER;
  }
  // Containers are tried in listed order, and the first that opens and yields a certificate wins.
  // Each failed one is closed so its handles do not carry into the next attempt. When all of them
  // fail, the code from the last attempt is returned.
  int code = HV_SMART_KEY_ERR_CONTAINER;
  for (const std::string& name : names) {
    code = OpenContainer(name.c_str());
    if (code == HV_SMART_KEY_OK) break;
    CloseContainer();
  }
  return code;
}

int HVSmartKeyX::OpenContainer(const char* name) {
  HVElapsedLogger elapsed(logger_.Tag(), "%s Opening container '%s'", logger_.Prefix(), name);
  HV_X_ULONG result = OpenContainer_(dev_, name, &container_);
  elapsed.Trace("invoked X_OpenContainer() %s: result=0x%08X", hv_smart_key_outcome(result),
                result);
  if (result != 0) return HV_SMART_KEY_ERR_CONTAINER;

  std::vector<uint8_t> der(HV_X_CERT_ROOM);
  HV_X_ULONG length = HV_X_CERT_ROOM;
  result = ExportUserCert_(dev_, container_, HV_X_SIGN_CERT, der.data(), &length);
  elapsed.Trace("invoked X_ExportUserCert() %s: result=0x%08X", hv_smart_key_outcome(result),
                result);
  // A length larger than the buffer would make StoreCertificate read past it, so it is refused.
  if (result != 0 || length > HV_X_CERT_ROOM) return HV_SMART_KEY_ERR_CERTIFICATE;
  // A container whose export is not a certificate has none to offer.
  if (!StoreCertificate(der.data(), length)) return HV_SMART_KEY_ERR_CERTIFICATE;
  // The name is kept only after success, and snprintf cuts it to the field.
  std::snprintf(container_name_, sizeof(container_name_), "%s", name);
  return HV_SMART_KEY_OK;
}

int HVSmartKeyX::Sign(HVByteBuffer& out, const void* data, size_t length) {
  HVElapsedLogger elapsed(logger_.Tag(), "%s Signing buffer", logger_.Prefix());
  // A null data pointer is accepted only with length 0, which signs the digest of empty input.
  if (container_ == nullptr || (data == nullptr && length != 0)) {
    return HV_SMART_KEY_ERR_SIGNATURE;
  }
  // The key handle is fetched once per container and reused until CloseContainer releases it.
  if (key_ == nullptr) {
    HV_X_ULONG result = GetAsymmetricKeyHandle_(dev_, container_, HV_X_SIGN_KEY, &key_);
    elapsed.Trace("invoked X_GetAsymmetricKeyHandle() %s: result=0x%08X",
                  hv_smart_key_outcome(result), result);
    // Cleared because a failed call may still have written the handle.
    if (result != 0) key_ = nullptr;
    if (key_ == nullptr) return HV_SMART_KEY_ERR_SIGN_KEY;
  }

  uint8_t digest[32];
  // The digest is computed on the host, and the device signs only these 32 bytes.
  DigestSM3(data, length, digest);
  uint8_t signature[HV_X_SIGNATURE_ROOM] = {};
  HV_X_ULONG signature_len = HV_X_SIGNATURE_ROOM;
  HV_X_ULONG result = ECCSign_(dev_, key_, digest, sizeof(digest), signature, &signature_len);
  elapsed.Trace("invoked  X_ECCSign() %s: retsult=0x%08X sign_len=%ld",
                hv_smart_key_outcome(result), result, static_cast<long>(signature_len));
  if (result != 0 || signature_len == 0 || signature_len > HV_X_SIGNATURE_ROOM) {
    return HV_SMART_KEY_ERR_SIGNATURE;
  }
  PutHex(out, signature, signature_len);
  return HV_SMART_KEY_OK;
}

void HVSmartKeyX::CloseContainer() {
  // The key is released before its container because it was obtained through that container.
  if (key_ != nullptr && ReleaseAsymmetricKeyHandle_ != nullptr) {
    ReleaseAsymmetricKeyHandle_(dev_, key_);
  }
  key_ = nullptr;
  if (container_ != nullptr && CloseContainer_ != nullptr) CloseContainer_(dev_, container_);
  container_ = nullptr;
}

// This interface has no application level, so there is nothing to close.
void HVSmartKeyX::CloseApp() {}

void HVSmartKeyX::CloseDevice() {
  if (dev_ != nullptr && DisConnectDEV_ != nullptr) DisConnectDEV_(dev_);
  dev_ = nullptr;
}
