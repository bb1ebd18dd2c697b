/*
 * Turns certificates into text for the rest of the core: a summary of a PEM certificate, a DER
 * certificate re-encoded as PEM, and each part of a PKCS#12 image as a separate PEM text, plus
 * trace dumps. All output goes through OpenSSL memory BIOs, read back with BioText. The parsers
 * clear the OpenSSL error queue after failing, so later OpenSSL calls on the thread do not see
 * stale errors.
 */
#include "core/security/hv_x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <string>

#include "core/runtime/hv_log.h"
#include "core/security/hv_ssl_context.h"

namespace {

std::string ErrText(unsigned long e) {
  // ERR_error_string_n truncates to fit, so the text is at most 255 characters.
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // A memory BIO's data has no terminator, so the length it reports decides what is copied.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

time_t AsnTimeToEpoch(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads tm as UTC; a missing or unreadable time gives 0.
  return timegm(&tm);
}

// Up to 8 content bytes: the decimal value (the magnitude read as unsigned, so that a top bit
// set is no sign); longer: colon-separated hex pairs. A negative serial gets a leading "-".
void FormatSerial(const ASN1_INTEGER* serial, char out[64]) {
  out[0] = '\0';
  if (serial == nullptr) return;
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  int len = ASN1_STRING_length(serial);
  bool negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
  // Eight content bytes still fit a uint64_t; longer serials are shown as hex. A 20-byte serial
  // gives 59 characters, and the pos + 3 < 64 guard stops before a pair that would not fit.
  if (len > 8) {
    size_t pos = 0;
    if (negative) out[pos++] = '-';
    for (int i = 0; i < len && pos + 3 < 64; ++i) {
      pos += static_cast<size_t>(snprintf(out + pos, 64 - pos, i == 0 ? "%02X" : ":%02X", data[i]));
    }
    return;
  }
  uint64_t value = 0;
  // Big-endian accumulation: content bytes 01 00 give 256, and a single byte 80 gives 128 rather
  // than a negative number.
  for (int i = 0; i < len; ++i) value = (value << 8) | data[i];
  snprintf(out, 64, negative ? "-%llu" : "%llu", static_cast<unsigned long long>(value));
}

}  // namespace

int hv_x509_get_info(HV_X509_INFO* info, const char* pem, size_t length) {
  // Cleared first, so that every 0 return leaves info all zero.
  memset(info, 0, sizeof(*info));
  // BIO_new_mem_buf takes an int length, which is why the length is bounded.
  if (pem == nullptr || length == 0 || length > INT32_MAX) return 0;
  BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(length));
  // The _AUX reader also accepts a TRUSTED CERTIFICATE block.
  X509* cert = bio != nullptr ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) {
    ERR_clear_error();
    return 0;
  }
  info->version = X509_get_version(cert);
  // info is already zeroed, so passing one byte less than the field keeps its last byte a
  // terminator.
  X509_NAME_oneline(X509_get_subject_name(cert), info->subject, sizeof(info->subject) - 1);
  X509_NAME_oneline(X509_get_issuer_name(cert), info->issuer, sizeof(info->issuer) - 1);
  info->not_before = AsnTimeToEpoch(X509_get0_notBefore(cert));
  info->not_after = AsnTimeToEpoch(X509_get0_notAfter(cert));
  FormatSerial(X509_get0_serialNumber(cert), info->serial);
  X509_free(cert);
  return 1;
}

void hv_x509_der_to_pem(HVByteBuffer& buffer, const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0 || length > INT32_MAX) return;
  const unsigned char* p = der;
  // d2i_X509 advances the pointer it is given, which is why a copy of der is passed.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (cert == nullptr) {
    ERR_clear_error();
    return;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
    std::string text = BioText(bio);
    // The buffer is replaced only when it cannot hold the text plus a terminator. The whole
    // capacity is then zeroed, so the text ends in NUL, and the length excludes that NUL.
    if (buffer.Capacity() < text.size() + 1) buffer = HVByteBuffer(text.size() + 1, 0);
    memset(buffer.Data(), 0, buffer.Capacity());
    memcpy(buffer.Data(), text.data(), text.size());
    buffer.SetLength(text.size());
  }
  BIO_free(bio);
  X509_free(cert);
}

void hv_pkcs12_to_pem(HVStringList& list, const uint8_t* bytes, size_t length,
                      const char* password) {
  // Loads the providers before parsing, because old RC2-40 images need the legacy one.
  hv_ssl_init();
  if (bytes == nullptr || length == 0 || length > INT32_MAX) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[ssl][cert] Extract certificate, d2i_PKCS12_bio() failed: %s", "no data");
    return;
  }
  BIO* in = BIO_new_mem_buf(bytes, static_cast<int>(length));
  PKCS12* p12 = in != nullptr ? d2i_PKCS12_bio(in, nullptr) : nullptr;
  BIO_free(in);
  if (p12 == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[ssl][cert] Extract certificate, d2i_PKCS12_bio() failed: %s",
               ErrText(ERR_get_error()).c_str());
    return;
  }
  const char* pass = password != nullptr ? password : "";
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12, pass, &key, &cert, &ca) != 1) {
    unsigned long first = ERR_get_error();
    if (first == 0) first = ERR_get_error();
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[ssl][cert] Extract certificate, PKCS12_parse(PKEY) failed: %s",
               ErrText(first).c_str());
    // A key the library cannot decode (an unknown curve) must not hide the certificates.
    if (ERR_GET_LIB(first) == ERR_LIB_EC && PKCS12_parse(p12, pass, nullptr, &cert, &ca) != 1) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[ssl][cert] Extract certificate, PKCS12_parse(NONE-PKEY) failed: %s",
                 ErrText(ERR_get_error()).c_str());
    }
  }
  // Takes ownership of the BIO and frees it whether or not its text was empty.
  auto append = [&list](BIO* bio) {
    std::string text = BioText(bio);
    if (!text.empty()) list.Append(text.c_str(), text.size());
    BIO_free(bio);
  };
  // Output order is key, certificate, then the CA stack in its stored order. A part that is null
  // or fails to encode is skipped.
  if (key != nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr &&
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      append(bio);
    } else {
      BIO_free(bio);
    }
  }
  if (cert != nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
      append(bio);
    } else {
      BIO_free(bio);
    }
  }
  // sk_X509_num of a null stack is -1, so an image without CA certificates runs no iterations.
  for (int i = 0; i < sk_X509_num(ca); ++i) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, sk_X509_value(ca, i)) == 1) {
      append(bio);
    } else {
      BIO_free(bio);
    }
  }
  // Drops whatever PKCS12_parse or the writers queued; the frees below accept null pointers.
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(p12);
}

void hv_x509_dump(X509* cert) {
  if (cert == nullptr) return;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return;
  // Whatever text X509_print puts into the BIO is logged. %.*s bounds it, because memory BIO data
  // has no terminator.
  X509_print(bio, cert);
  std::string text = BioText(bio);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[ssl][cert]Dump the X509 Certificate info\n %.*s",
             static_cast<int>(text.size()), text.c_str());
  BIO_free(bio);
}
