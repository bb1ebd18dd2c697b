/*
 * Hashes a memory block or a file with a caller-chosen EVP digest and writes the result as hex.
 * Both paths end in Hex, which writes two digits per digest byte, so MD5 gives 32 characters and
 * SHA-1 gives 40. The file path feeds the digest in 16 KiB reads and closes the descriptor before
 * finishing.
 */
#include "client/kits/hv_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Hex(const unsigned char* bytes, unsigned length, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string hv_digest_hex(const EVP_MD* md, const void* data, size_t length, bool uppercase) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_length = 0;
  static const unsigned char kNothing = 0;
  // EVP_Digest is never handed a null pointer; with length 0 nothing is read from kNothing.
  if (data == nullptr) data = &kNothing;
  if (EVP_Digest(data, length, digest, &digest_length, md, nullptr) != 1) return "";
  return Hex(digest, digest_length, uppercase);
}

std::string hv_digest_file_hex(const EVP_MD* md, const char* path, bool uppercase) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  unsigned char buf[16384];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is retried; a return of 0 means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_length = 0;
  // Testing ok first keeps EVP_DigestFinal_ex from running on a null or failed context.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) return "";
  return Hex(digest, digest_length, uppercase);
}
