// fuzz-link: hv_core_security
// Certificate texts and images from outside: PEM summaries, DER to PEM, PKCS#12 to PEM. The
// first byte picks the reader.
#include <cstddef>
#include <cstdint>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_string_list.h"
#include "core/security/hv_x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  size_t len = size - 1;
  switch (data[0] % 3) {
    case 0: {
      HV_X509_INFO info;
      hv_x509_get_info(&info, reinterpret_cast<const char*>(body), len);
      break;
    }
    case 1: {
      HVByteBuffer buffer;
      hv_x509_der_to_pem(buffer, body, len);
      break;
    }
    default: {
      HVStringList list;
      hv_pkcs12_to_pem(list, body, len, "");
      break;
    }
  }
  return 0;
}
