/*
 * Builds OpenSSL contexts for client and server use, in plain and smx mode, caches one of each
 * kind, and judges a server's certificate after the handshake. hv_ssl_client_ctx and
 * hv_ssl_server_ctx build a context under one mutex the first time it is asked for, then hand out
 * extra references. hv_ssl_set_sm4_ecb drops the cached smx client context so that the next
 * request rebuilds it, and hv_ssl_cleanup frees all four. Server contexts use a self-signed RSA
 * key that is generated on first use and kept encrypted in a private folder. Client handshakes
 * never fail on the chain; hv_ssl_verify_fingerprint decides afterwards by pin, then by system
 * trust and host name.
 */
#include "core/security/hv_ssl_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/runtime/hv_file.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_smx_engine.h"
#include "core/security/hv_ssl_fingerprint.h"

namespace {

// Starts true. It is read at each smx client build and by the engine at each cipher call, and
// changes only through hv_ssl_set_sm4_ecb.
std::atomic<bool> g_sm4_ecb{true};

// The cache: four slots guarded by one lock. Builds run under it, so two threads asking at once
// get the same context.
std::mutex g_cache_mutex;
// Each non-null slot holds the cache's own reference; callers get additional ones through Ref.
SSL_CTX* g_client_ctx = nullptr;
SSL_CTX* g_client_smx_ctx = nullptr;
SSL_CTX* g_server_ctx = nullptr;
SSL_CTX* g_server_smx_ctx = nullptr;

const char* YesNo(bool v) {
  return v ? "Yes" : "No";
}

// Takes only the earliest queued error off the queue; later ones stay queued.
std::string ErrText() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// The count is raised before wrapping, so the reference handed out is never the one the slot
// keeps.
HVSSLCtxPtr Ref(SSL_CTX* ctx) {
  if (ctx == nullptr) return nullptr;
  SSL_CTX_up_ref(ctx);
  return HVSSLCtxPtr(ctx);
}

// The switch is read once at the start, for the log line and the SSLv3 notice.
SSL_CTX* BuildClientCtx(int mode) {
  bool ecb = g_sm4_ecb.load();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[ssl] Make SSL client context is begin: smx=%d, sm4_ecb=%s", mode, YesNo(ecb));
  if (mode == HV_SSL_MODE_SMX) smx_engine_setup();
  hv_ssl_init();
  HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[ssl] ssl version %d",
             static_cast<int>(OPENSSL_VERSION_NUMBER));
  if (mode == HV_SSL_MODE_SMX && ecb) {
    // The library carries no SSLv3, which the smx mode asks for while SM4-ECB is on.
    static std::once_flag once;
    // Logged once per process, however often the smx client context is rebuilt.
    std::call_once(once, [] {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                 "[ssl] SSLv3 is not available, the smx mode runs TLS 1.2 instead");
    });
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[ssl] Make SSL client context, SSL_CTX_new() failed: %s", ErrText().c_str());
    return nullptr;
  }
  // Minimum and maximum are both TLS 1.2, so either mode negotiates only that version.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // A failure is only logged, and the context keeps its default cipher list.
  if (mode == HV_SSL_MODE_SMX && SSL_CTX_set_cipher_list(ctx, "ALL:RSA-SM4-SHA1") != 1) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[ssl] Make SSL client context smx=%d, SSL_CTX_set_cipher_list('RSA-SM4-SHA1') "
               "failed: %s",
               mode, ErrText().c_str());
  }
  // The handshake never fails on the chain: the verdict is recorded and judged afterwards by
  // hv_ssl_verify_fingerprint, where a pin takes precedence over the system CAs.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Missing system CA paths are not fatal. The error is cleared so that a later ErrText does not
  // report it.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[ssl] Make SSL client context smx=%d succeeded", mode);
  return ctx;
}

// --- Local server key: generated on first use, kept encrypted with the pass phrase (0600).

// The folder of the local server key: the setting, else $XDG_DATA_HOME/ostrelle, else the
// home's .local/share/ostrelle; empty when there is no home.
std::string PrivateDir() {
  // XDG_DATA_HOME is used only when it is absolute. A relative value falls through to the home
  // folder.
  auto dir = HVSettings::Find(kHVSettingPrivateDir);
  if (dir && !dir->empty()) return *dir;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/ostrelle";
  const std::string home = HVFile::HomeDir();
  return home.empty() ? home : home + "/.local/share/ostrelle";
}

std::string PassPhrase() {
  // This fixed default applies when the setting is absent. The same phrase must later open the
  // stored key, so changing the setting makes any kept key unreadable.
  return HVSettings::GetString(kHVSettingSSLServerPassPhrase, "morvald");
}

// Produces a self-signed RSA-2048 certificate signed with SHA-256, followed by the key as
// encrypted PKCS#8 PEM. Any failure returns an empty text.
std::string MakeServerPem(const std::string& pass) {
  std::string out;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  BIO* bio = BIO_new(BIO_s_mem());
  if (key != nullptr && cert != nullptr && bio != nullptr) {
    // The value 2 means an X.509 v3 certificate.
    X509_set_version(cert, 2);
    uint8_t serial[8];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the 8-byte serial positive as an ASN.1 INTEGER.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // That is 315,360,000 seconds, counted without leap days.
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer equals the subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) > 0 && PEM_write_bio_X509(bio, cert) == 1 &&
        PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass.data(),
                                      static_cast<int>(pass.size()), nullptr, nullptr) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      // The certificate comes before the key: UseCertChain takes the first certificate, and
      // UseKeyText finds the key further on.
      out.assign(data, static_cast<size_t>(n));
    }
  }
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Returns false for a null path, a file that cannot be opened, or a read error. After a read
// error, out keeps the bytes already read.
bool ReadWholeFile(const char* path, std::vector<uint8_t>& out) {
  out.clear();
  FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
  if (f == nullptr) return false;
  uint8_t buf[2048];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// The kept key file when it is a regular file of ours that no one else can read (never reached
// through a link): true with its text, or true with an empty text when there is none yet. False
// when a file is there that must not be used.
bool ReadKeyFile(const std::string& path, std::string& out, std::string& why) {
  out.clear();
  // O_NOFOLLOW makes a link at the path fail to open, so it is refused rather than followed.
  // O_NONBLOCK keeps a FIFO from blocking the open, and S_ISREG then rejects it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is the only open failure that means there is no key yet.
    if (errno == ENOENT) return true;
    why = "'" + path + "' cannot be opened: " + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    why = "'" + path + "' is not a regular file";
  } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = "'" + path + "' is not ours with mode 0600";
    ok = false;
  }
  char buf[4096];
  ssize_t n;
  // The loop ends at end of file and retries reads interrupted by a signal.
  while (ok && (n = read(fd, buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "'" + path + "' cannot be read: " + strerror(errno);
      ok = false;
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!ok) out.clear();
  return ok;
}

// The server's key and certificate text: the kept file, or a new pair stored there. Nothing is
// read from or written to a private folder that another account could have prepared.
std::string ServerPem() {
  const std::string dir = PrivateDir();
  const std::string path = hv_ssl_server_key_path();
  std::string why = dir.empty() ? "there is no home folder" : "";
  std::string pem;
  // The checks run in order: empty folder, then MakePrivateDirs, then ReadKeyFile. Any refusal
  // returns an empty text, and BuildServerCtx then fails.
  if (!why.empty() || !HVFile::MakePrivateDirs(dir, &why) || !ReadKeyFile(path, pem, why)) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS,
               "[ssl] Refused the private folder of the local server key: %s", why.c_str());
    return "";
  }
  if (!pem.empty()) return pem;
  pem = MakeServerPem(PassPhrase());
  // A failed write is only logged. The new pair still serves this context, and the next build
  // generates another.
  if (!pem.empty() && !HVFile::WriteFile(path.c_str(), pem.data(), pem.size())) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[ssl] Keeping the local server key in '%s' failed",
               path.c_str());
  }
  return pem;
}

int PassCallback(char* buf, int size, int, void* arg) {
  const std::string* pass = static_cast<const std::string*>(arg);
  int n = static_cast<int>(pass->size());
  // The phrase is cut to the room OpenSSL offers. No terminator is written because the length is
  // returned.
  if (n > size) n = size;
  memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

// The first certificate becomes the context's own certificate, and every later one becomes an
// extra chain certificate. Blocks of other kinds, such as the key, are skipped by the reader.
bool UseCertChain(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = first != nullptr && SSL_CTX_use_certificate(ctx, first) == 1;
  // The context holds its own reference after SSL_CTX_use_certificate, so the local one is freed.
  // Added chain certificates belong to the context, so they are freed here only when adding fails.
  X509_free(first);
  if (ok) {
    SSL_CTX_clear_extra_chain_certs(ctx);
    X509* next;
    while ((next = PEM_read_bio_X509(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                     SSL_CTX_get_default_passwd_cb_userdata(ctx))) != nullptr) {
      if (SSL_CTX_add_extra_chain_cert(ctx, next) != 1) {
        X509_free(next);
        ok = false;
        break;
      }
    }
    // Running out of certificates leaves a "no start line" PEM error. Only that expected error is
    // cleared, and only on success; anything else stays queued.
    unsigned long err = ERR_peek_last_error();
    if (ok && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
    }
  }
  BIO_free(bio);
  return ok;
}

bool UseKeyText(SSL_CTX* ctx, const char* data, size_t length, const std::string& pass) {
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
  // The first private key in the text is read, and its pass phrase is supplied through
  // PassCallback.
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, PassCallback,
                                                           const_cast<std::string*>(&pass))
                                 : nullptr;
  BIO_free(bio);
  if (key == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[ssl][cert] Use Private key by BIO-Pass,  PEM_read_bio_PrivateKey() failed: %s",
               ErrText().c_str());
    return false;
  }
  bool ok = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  if (!ok) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[ssl][cert] Use Private key by BIO-Pass, SSL_CTX_use_PrivateKey() failed: %s",
               ErrText().c_str());
  }
  EVP_PKEY_free(key);
  return ok;
}

SSL_CTX* BuildServerCtx(int mode) {
  if (mode == HV_SSL_MODE_SMX) smx_engine_setup();
  hv_ssl_init();
  // Fresh entropy is required before MakeServerPem may generate a key.
  if (RAND_poll() != 1) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[ssl]Make SSL server context, RAND_poll() failed: %s",
               ErrText().c_str());
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  if (mode == HV_SSL_MODE_SMX) {
    // A failure to set the cipher list is ignored, and its error is dropped.
    SSL_CTX_set_cipher_list(ctx, "RSA-SM4-SHA1");
    ERR_clear_error();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::string pem = ServerPem();
  std::string pass = PassPhrase();
  // The chain is loaded before the key. The first failure stops the remaining steps.
  bool ok = !pem.empty() && UseCertChain(ctx, pem) && UseKeyText(ctx, pem.data(), pem.size(), pass);
  if (!ok) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS,
               "[ssl] Make SSL server context failed: Couldn't read 'pkey' or 'cert' file.\n To "
               "generate a key and self-signed certificate, run:\n   openssl genrsa -out "
               "pkey.pem 2048\n   openssl req -new -key pkey.pem -out cert.req\n   openssl x509 "
               "-req -days 9999 -in cert.req -signkey pkey.pem -out cert.pem");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Confirms that the loaded key belongs to the loaded certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS,
               "[ssl]Make SSL server context, SSL_CTX_check_private_key() failed: %s",
               ErrText().c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[ssl]Make SSL server context sucessed");
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2);
  return ctx;
}

}  // namespace

void hv_ssl_init() {
  static std::once_flag once;
  // Runs once per process. Every context builder and the PKCS#12 loader call hv_ssl_init first.
  std::call_once(once, [] {
    // No exit-time teardown: threads that still hold TLS state when the program ends must not
    // find OpenSSL's tables freed under them.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
    // Loading "legacy" stops the implicit fall-back to "default", so both are named; the
    // handles stay loaded for the life of the process.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr || def == nullptr) {
      HVLogPrint(HV_LOG_WARN, HV_LOG_TAG_OPS, "[ssl] Loading the OpenSSL providers failed: %s",
                 ErrText().c_str());
      ERR_clear_error();
    }
  });
}

HVSSLCtxPtr hv_ssl_client_ctx(int mode) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  // Any mode other than HV_SSL_MODE_SMX uses the plain slot. A failed build leaves the slot null,
  // so the call returns an empty pointer and the next call tries again.
  SSL_CTX*& slot = mode == HV_SSL_MODE_SMX ? g_client_smx_ctx : g_client_ctx;
  if (slot == nullptr) slot = BuildClientCtx(mode);
  return Ref(slot);
}

HVSSLCtxPtr hv_ssl_server_ctx(int mode) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  SSL_CTX*& slot = mode == HV_SSL_MODE_SMX ? g_server_smx_ctx : g_server_ctx;
  if (slot == nullptr) slot = BuildServerCtx(mode);
  return Ref(slot);
}

void hv_ssl_set_sm4_ecb(bool ecb) {
  // Holding the cache lock keeps a build from running while the switch changes.
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  bool old = g_sm4_ecb.load();
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[ssl] Reset SM4 ECB mode from %s to %s, sslctx=%p",
             YesNo(old), YesNo(ecb), static_cast<void*>(g_client_smx_ctx));
  // The same value drops nothing, although the log line is still written.
  if (old == ecb) return;
  g_sm4_ecb.store(ecb);
  // Only the smx client context depends on the switch at build time. The engine reads the switch
  // at each call on its own.
  SSL_CTX_free(g_client_smx_ctx);  // holders of a reference keep theirs
  g_client_smx_ctx = nullptr;
}

bool hv_ssl_get_sm4_ecb() {
  return g_sm4_ecb.load();
}

void hv_ssl_cleanup() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  // Only the cache's references are freed, so contexts held by callers stay usable. The next
  // request rebuilds the context.
  for (SSL_CTX** slot : {&g_client_ctx, &g_client_smx_ctx, &g_server_ctx, &g_server_smx_ctx}) {
    SSL_CTX_free(*slot);
    *slot = nullptr;
  }
  ERR_clear_error();
}

std::string hv_ssl_server_key_path() {
  const std::string dir = PrivateDir();
  // Empty when there is no private folder, which ServerPem treats as a refusal.
  return dir.empty() ? dir : dir + "/" + kHVSSLServerKeyFile;
}

int hv_ssl_ctx_use_pkcs12(SSL_CTX* ctx, const void* bytes, size_t length, const char* password) {
  hv_ssl_init();
  HVLogger log(HV_LOG_TAG_OPS, "[ssl][cert] Set SSL Context certificate,");
  // Lengths over INT32_MAX are refused because BIO_new_mem_buf takes an int.
  if (ctx == nullptr || bytes == nullptr || length == 0 || length > INT32_MAX) {
    log.Info("Invoke d2i_PKCS12_bio() failed: %s", "no data");
    return HV_PKCS12_NOT_PKCS12;
  }
  BIO* bio = BIO_new_mem_buf(bytes, static_cast<int>(length));
  PKCS12* p12 = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
  BIO_free(bio);
  if (p12 == nullptr) {
    log.Info("Invoke d2i_PKCS12_bio() failed: %s", ErrText().c_str());
    return HV_PKCS12_NOT_PKCS12;
  }
  int passlen = password != nullptr ? static_cast<int>(strlen(password)) : 0;
  // When the MAC does not verify, it is recomputed with the given password so that PKCS12_parse,
  // which checks the MAC, goes on to decide by decryption alone.
  if (PKCS12_verify_mac(p12, password, passlen) != 1) {
    log.Info("Invoke PKCS12_verify_mac() failed: %s", ErrText().c_str());
    // A file with a broken MAC is judged only by whether the password opens it.
    PKCS12_set_mac(p12, password, passlen, nullptr, 0, 0, nullptr);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int code = HV_PKCS12_OK;
  // A null password is tried as the empty string. The branches below set the first failing code:
  // parse, then key mismatch, then certificate, then key, then the final key check.
  if (PKCS12_parse(p12, password != nullptr ? password : "", &key, &cert, &ca) != 1) {
    log.Info("Invoke PKCS12_parse() failed: %s", ErrText().c_str());
    code = HV_PKCS12_PARSE;
  } else if (cert == nullptr && key != nullptr && sk_X509_num(ca) > 0) {
    // The parser pairs a certificate with the key only when they match; certificates left
    // over mean the file's key and certificate do not belong together.
    log.Info("Invoke SSL_CTX_check_private_key() failed: %s", "no certificate matches the key");
    code = HV_PKCS12_KEY_MISMATCH;
  } else if (cert == nullptr || SSL_CTX_use_certificate(ctx, cert) < 1) {
    log.Info("Invoke SSL_CTX_use_certificate() failed: %s", ErrText().c_str());
    code = HV_PKCS12_CERT_REFUSED;
  } else if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) < 1) {
    log.Info("Invoke SSL_CTX_use_PrivateKey() failed: %s", ErrText().c_str());
    code = HV_PKCS12_KEY_REFUSED;
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    log.Info("Invoke SSL_CTX_check_private_key() failed: %s", ErrText().c_str());
    code = HV_PKCS12_KEY_MISMATCH;
  } else {
    log.Trace("succeeded");
  }
  // Errors are dropped on every path so that none reaches the caller's next ErrText.
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(p12);
  return code;
}

int hv_ssl_ctx_use_pkcs12_file(SSL_CTX* ctx, const char* path, const char* password) {
  std::vector<uint8_t> bytes;
  // An unreadable file leaves bytes empty, which yields HV_PKCS12_NOT_PKCS12.
  ReadWholeFile(path, bytes);
  return hv_ssl_ctx_use_pkcs12(ctx, bytes.data(), bytes.size(), password);
}

int hv_ssl_ctx_use_key_file(SSL_CTX* ctx, const char* path, const char* pass_phrase) {
  std::vector<uint8_t> bytes;
  // Returns -1 for an unreadable file, 0 when the key cannot be read or used, and 1 on success. A
  // null pass phrase means empty.
  if (!ReadWholeFile(path, bytes)) return -1;
  std::string pass = pass_phrase != nullptr ? pass_phrase : "";
  return UseKeyText(ctx, reinterpret_cast<const char*>(bytes.data()), bytes.size(), pass) ? 1 : 0;
}

int hv_ssl_custom_ext_add(SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*,
                          void* arg) {
  *out = static_cast<const unsigned char*>(arg);
  *outlen = 325;
  return 1;
}

const HV_PEER_ADDR* hv_ssl_fingerprint_put(const char* host, uint16_t port, const char* fingerprint,
                                           const char*) {
  // The fourth argument is ignored.
  return HVSSLFingerprint::Instance()->Put(host, port, fingerprint);
}

bool hv_ssl_fingerprint_match(SSL* ssl, const char* fingerprint) {
  return HVSSLFingerprint::Match(ssl, fingerprint);
}

bool hv_ssl_verify_fingerprint(int fd, SSL* ssl, const char* server_name, uint16_t port,
                               std::string* error) {
  std::string why;
  bool ok = false;
  uint8_t sha1[20];
  char text[60] = "";
  // The identity to check is the server name the connection sent, else the name given (an IP
  // literal is sent no server name and is checked as an address).
  const char* name = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  // This name is used for the messages and the host check, while Evaluate is given server_name as
  // passed.
  if (name == nullptr || *name == '\0') name = server_name;
  if (name == nullptr) name = "";
  // Without a peer certificate nothing is evaluated, and the connection is refused.
  if (ssl == nullptr || !hv_ssl_peer_sha1(ssl, sha1)) {
    why = "the server presented no certificate";
  } else {
    hv_ssl_format_sha1(sha1, text);
    switch (HVSSLFingerprint::Instance()->Evaluate(fd, ssl, server_name, port)) {
      case HVSSLFingerprint::kPinMatch:
        ok = true;
        break;
      case HVSSLFingerprint::kPinMismatch:
        why = "the certificate does not match the fingerprint pinned for this server";
        break;
      case HVSSLFingerprint::kNoPin: {
        // With the setting off, any unpinned certificate is accepted.
        if (!HVSettings::GetBool(kHVSettingSSLVerifyPeer, true)) {
          ok = true;
          break;
        }
        // The handshake ran with SSL_VERIFY_NONE, so the chain result was only recorded and is
        // judged here.
        long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) {
          why = std::string("the certificate is not trusted (") +
                X509_verify_cert_error_string(result) + ")";
          break;
        }
        X509* cert = SSL_get0_peer_certificate(ssl);
        bool literal = hv_ip_pton(name, nullptr) != 0;
        // An empty name yields 0 and is refused. An IP literal is matched against the
        // certificate's address entries, and any other name against its host names.
        int match = *name == '\0' ? 0
                    : literal     ? X509_check_ip_asc(cert, name, 0)
                                  : X509_check_host(cert, name, 0, 0, nullptr);
        if (match == 1) {
          ok = true;
        } else {
          why = std::string("the certificate is not valid for '") + name + "'";
        }
        break;
      }
    }
  }
  if (!ok) {
    std::string msg =
        "Refused the server " + std::string(name) + "_" + std::to_string(port) + ": " + why;
    // The fingerprint is added only when a certificate was there to hash.
    if (text[0] != '\0') msg += ", SHA-1 fingerprint " + std::string(text);
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[ssl] %s", msg.c_str());
    if (error != nullptr) *error = msg;
  }
  ERR_clear_error();
  return ok;
}
