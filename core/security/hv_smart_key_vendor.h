#pragma once
// The two vendor token interfaces as the drivers call them through dlsym: the SKF interface
// (GM/T 0016) and the second vendor interface whose functions begin X_. Every function returns
// 0 on success. Vendor headers are not available, so only what the drivers pass is declared.

#include <cstdint>

// How a trace line names a vendor call's result.
inline const char* hv_smart_key_outcome(uint32_t result) {
  return result == 0 ? "succeeded" : "failed";
}

// SKF interface. ULONG is 32 bits in the vendors' Linux headers; handles are opaque pointers.
using HV_SKF_ULONG = uint32_t;
using HV_SKF_BOOL = int32_t;
using HV_SKF_HANDLE = void*;

// Name lists (devices, applications, containers) are returned in buffers of this size.
constexpr HV_SKF_ULONG HV_SKF_NAME_LIST_LEN = 1024;
// SKF_ExportCertificate / SKF_VerifyPIN / SKF_DigestInit constants.
constexpr HV_SKF_BOOL HV_SKF_CERT_SIGN = 1;
constexpr HV_SKF_ULONG HV_SKF_USER_PIN = 1;
constexpr HV_SKF_ULONG HV_SKF_ALG_SHA256 = 4;
constexpr HV_SKF_ULONG HV_SKF_CONTAINER_ECC = 2;
// The device-information record: 32 serial-number bytes start at byte 162.
constexpr int HV_SKF_DEVINFO_SERIAL_OFFSET = 162;
constexpr int HV_SKF_DEVINFO_SERIAL_LEN = 32;
// Room handed to SKF_GetDevInfo; larger than any vendor's record.
constexpr int HV_SKF_DEVINFO_ROOM = 1024;

// The ECC signature record: r and s in 64-byte fields, the 32-byte value right-aligned.
struct HV_SKF_ECC_SIGNATURE {
  uint8_t r[64];
  uint8_t s[64];
};

using HV_SKF_EnumDev = HV_SKF_ULONG (*)(HV_SKF_BOOL present, char* names, HV_SKF_ULONG* size);
using HV_SKF_ConnectDev = HV_SKF_ULONG (*)(const char* name, HV_SKF_HANDLE* dev);
using HV_SKF_GetDevInfo = HV_SKF_ULONG (*)(HV_SKF_HANDLE dev, void* info);
using HV_SKF_DisConnectDev = HV_SKF_ULONG (*)(HV_SKF_HANDLE dev);
using HV_SKF_EnumApplication = HV_SKF_ULONG (*)(HV_SKF_HANDLE dev, char* names, HV_SKF_ULONG* size);
using HV_SKF_OpenApplication = HV_SKF_ULONG (*)(HV_SKF_HANDLE dev, const char* name,
                                                HV_SKF_HANDLE* app);
using HV_SKF_CloseApplication = HV_SKF_ULONG (*)(HV_SKF_HANDLE app);
using HV_SKF_VerifyPIN = HV_SKF_ULONG (*)(HV_SKF_HANDLE app, HV_SKF_ULONG type, const char* pin,
                                          HV_SKF_ULONG* retries);
using HV_SKF_EnumContainer = HV_SKF_ULONG (*)(HV_SKF_HANDLE app, char* names, HV_SKF_ULONG* size);
using HV_SKF_OpenContainer = HV_SKF_ULONG (*)(HV_SKF_HANDLE app, const char* name,
                                              HV_SKF_HANDLE* container);
using HV_SKF_CloseContainer = HV_SKF_ULONG (*)(HV_SKF_HANDLE container);
using HV_SKF_GetContainerType = HV_SKF_ULONG (*)(HV_SKF_HANDLE container, HV_SKF_ULONG* type);
using HV_SKF_ExportCertificate = HV_SKF_ULONG (*)(HV_SKF_HANDLE container, HV_SKF_BOOL sign,
                                                  uint8_t* cert, HV_SKF_ULONG* length);
using HV_SKF_ECCSignData = HV_SKF_ULONG (*)(HV_SKF_HANDLE container, const uint8_t* digest,
                                            HV_SKF_ULONG length, HV_SKF_ECC_SIGNATURE* signature);
using HV_SKF_RSASignData = HV_SKF_ULONG (*)(HV_SKF_HANDLE container, const uint8_t* data,
                                            HV_SKF_ULONG length, uint8_t* signature,
                                            HV_SKF_ULONG* signature_len);
using HV_SKF_DigestInit = HV_SKF_ULONG (*)(HV_SKF_HANDLE dev, HV_SKF_ULONG alg,
                                           const void* public_key, const uint8_t* id,
                                           HV_SKF_ULONG id_len, HV_SKF_HANDLE* hash);
using HV_SKF_Digest = HV_SKF_ULONG (*)(HV_SKF_HANDLE hash, const uint8_t* data, HV_SKF_ULONG length,
                                       uint8_t* digest, HV_SKF_ULONG* digest_len);

// Second vendor interface.
using HV_X_ULONG = uint32_t;
using HV_X_HANDLE = void*;

constexpr HV_X_ULONG HV_X_INFO_LABEL = 0;
constexpr HV_X_ULONG HV_X_INFO_SERIAL = 7;
constexpr HV_X_ULONG HV_X_USER_PIN = 1;
constexpr HV_X_ULONG HV_X_SIGN_KEY = 2;   // X_GetAsymmetricKeyHandle: the signing key
constexpr HV_X_ULONG HV_X_SIGN_CERT = 2;  // X_ExportUserCert: the signing certificate
constexpr HV_X_ULONG HV_X_INFO_ROOM = 1024;
constexpr HV_X_ULONG HV_X_NAME_LIST_LEN = 1024;
constexpr HV_X_ULONG HV_X_CERT_ROOM = 10240;
constexpr HV_X_ULONG HV_X_SIGNATURE_ROOM = 128;

using HV_X_EnumDEV = HV_X_ULONG (*)(HV_X_ULONG present, HV_X_ULONG* count);
using HV_X_ConnectDEV = HV_X_ULONG (*)(HV_X_HANDLE* dev, HV_X_ULONG index);
using HV_X_GetDEVInfo = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_ULONG item, char* value,
                                       HV_X_ULONG* length);
using HV_X_DisConnectDEV = HV_X_ULONG (*)(HV_X_HANDLE dev);
using HV_X_VerifyPIN = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_ULONG user, const char* pin,
                                      HV_X_ULONG pin_len, HV_X_ULONG* retries);
using HV_X_EnumContainer = HV_X_ULONG (*)(HV_X_HANDLE dev, char* names, HV_X_ULONG* length);
using HV_X_OpenContainer = HV_X_ULONG (*)(HV_X_HANDLE dev, const char* name,
                                          HV_X_HANDLE* container);
using HV_X_CloseContainer = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_HANDLE container);
using HV_X_GetAsymmetricKeyHandle = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_HANDLE container,
                                                   HV_X_ULONG usage, HV_X_HANDLE* key);
using HV_X_ReleaseAsymmetricKeyHandle = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_HANDLE key);
using HV_X_ECCSign = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_HANDLE key, const uint8_t* digest,
                                    HV_X_ULONG digest_len, uint8_t* signature,
                                    HV_X_ULONG* signature_len);
using HV_X_ExportUserCert = HV_X_ULONG (*)(HV_X_HANDLE dev, HV_X_HANDLE container, HV_X_ULONG kind,
                                           uint8_t* cert, HV_X_ULONG* length);
