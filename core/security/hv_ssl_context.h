#pragma once
// The process's TLS contexts: client and server, each for the normal mode and for the
// national-cipher mode "smx" (mode 4; every other mode is normal TLS), built on first use and
// cached; the SM4-ECB switch of the smx mode; PKCS#12 client certificates; the pinning
// forwarders to the fingerprint store.
//
// Contexts are handed out with a reference of their own (SSL_CTX_up_ref), so that a rebuild or
// hv_ssl_cleanup on another thread cannot free a context in use. The cache is guarded.
//
// Peer checking: the client contexts load the system CAs and record the chain verification
// result without failing the handshake; hv_ssl_verify_fingerprint then applies a pin when one
// exists for the endpoint and otherwise the chain and host-name check (setting
// kHVSettingSSLVerifyPeer, on by default).

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/net/hv_net_addr.h"

struct HVSSLCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
// An owned reference to a TLS context.
using HVSSLCtxPtr = std::unique_ptr<SSL_CTX, HVSSLCtxFree>;

constexpr int HV_SSL_MODE_SMX = 4;

// Settings (HVSettings): peer verification for servers without a pin (bool, default on), the
// pass phrase that protects the local server key (default "morvald"), the folder that keeps the
// local server key and certificate (default: $XDG_DATA_HOME/ostrelle, else
// ~/.local/share/ostrelle with the home from the password database when HOME is unset). The
// folder and the key file are used only when they are ours and private.
inline constexpr const char* kHVSettingSSLVerifyPeer = "ssl_verify_peer";
inline constexpr const char* kHVSettingSSLServerPassPhrase = "ssl_server_pass_phrase";
inline constexpr const char* kHVSettingPrivateDir = "private_dir";
// File name of the local server's key and certificate inside the private folder (mode 0600).
inline constexpr const char* kHVSSLServerKeyFile = "local_server.pem";

// PKCS#12 loading results.
enum {
  HV_PKCS12_OK = 0,
  HV_PKCS12_NOT_PKCS12 = 2,
  HV_PKCS12_PARSE = 3,
  HV_PKCS12_CERT_REFUSED = 11,
  HV_PKCS12_KEY_REFUSED = 12,
  HV_PKCS12_KEY_MISMATCH = 13,
};

// Loads OpenSSL's "legacy" and "default" providers once (old PKCS#12 files use RC2-40).
void hv_ssl_init();

// The client context of the mode (a new reference), or null when the build failed (a later call
// tries again).
HVSSLCtxPtr hv_ssl_client_ctx(int mode);
// The server context of the mode (a new reference), or null when the build failed.
HVSSLCtxPtr hv_ssl_server_ctx(int mode);

// SM4-ECB (true) or SM4-CBC (false) for the smx mode; a change drops the cached smx client
// context so that the next request builds a new one.
void hv_ssl_set_sm4_ecb(bool ecb);
bool hv_ssl_get_sm4_ecb();

// Releases the cached contexts (references handed out stay valid). The library's own global
// state is left alone: the core can be started again.
void hv_ssl_cleanup();

// Loads a DER PKCS#12 image (certificate and key) into ctx; returns an HV_PKCS12_* code. A null
// password counts as empty.
int hv_ssl_ctx_use_pkcs12(SSL_CTX* ctx, const void* bytes, size_t length, const char* password);
// The same for a file; an unreadable file gives HV_PKCS12_NOT_PKCS12.
int hv_ssl_ctx_use_pkcs12_file(SSL_CTX* ctx, const char* path, const char* password);
// Loads a PEM private key file with a pass phrase: 1 done, 0 refused, -1 file not readable.
int hv_ssl_ctx_use_key_file(SSL_CTX* ctx, const char* path, const char* pass_phrase);
// TLS custom-extension add callback: hands back arg as the extension body (325 bytes).
int hv_ssl_custom_ext_add(SSL* ssl, unsigned int ext_type, const unsigned char** out,
                          size_t* outlen, int* alert, void* arg);

// Fingerprint forwarders (see hv_ssl_fingerprint.h). The digest name is not used: SHA-1 only.
const HV_PEER_ADDR* hv_ssl_fingerprint_put(const char* host, uint16_t port, const char* fingerprint,
                                           const char* digest);
// True when the peer of this client connection may be used: a pin for the endpoint decides when
// one exists; otherwise the chain and host name are checked unless verification is off. A peer
// without a certificate is refused. When error is given it receives why a peer was refused,
// including the certificate's SHA-1 fingerprint.
bool hv_ssl_verify_fingerprint(int fd, SSL* ssl, const char* server_name, uint16_t port,
                               std::string* error = nullptr);
bool hv_ssl_fingerprint_match(SSL* ssl, const char* fingerprint);

// Testing aid: where the local server key lives now (private folder + file name; empty without
// a home).
std::string hv_ssl_server_key_path();
