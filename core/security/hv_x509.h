#pragma once
// The certificate toolkit: summaries of PEM certificates, DER to PEM, PKCS#12 to PEM.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_string_list.h"

struct HV_X509_INFO {
  int64_t version;    // as stored: 0 for version 1, 2 for version 3
  time_t not_before;  // seconds since 1970, UTC
  time_t not_after;
  char serial[64];   // decimal for up to 8 content bytes, else "AB:CD:..." ("-" when negative)
  char issuer[256];  // X509_NAME_oneline
  char subject[1024];
};

// Fills info from a PEM certificate; 1, or 0 with info all zero when there is none.
int hv_x509_get_info(HV_X509_INFO* info, const char* pem, size_t length);
// DER certificate to its PEM text in buffer (grown when too small); nothing changes for bytes
// that are no certificate.
void hv_x509_der_to_pem(HVByteBuffer& buffer, const uint8_t* der, size_t length);
// Appends the PEM texts of a PKCS#12 image: key (unencrypted PKCS#8), certificate, CA
// certificates in file order; missing parts are skipped, failures logged.
void hv_pkcs12_to_pem(HVStringList& list, const uint8_t* bytes, size_t length,
                      const char* password);
// Writes the certificate's text dump to the log (trace).
void hv_x509_dump(X509* cert);
