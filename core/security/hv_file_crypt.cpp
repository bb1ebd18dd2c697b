/*
 * Encrypts or decrypts a file into a result of the same size through any HVCrytoAlgo.
 * hv_crypt_file builds the output in a work file beside the source through hv_crypt_file_body and
 * then renames it into place; hv_aes_crypt_file and hv_sm4_crypt_file only make the cipher object
 * first. CryptBody streams whole blocks in 10240-byte pieces and carries a last partial block
 * through the caller's 16-byte tail buffer, which encryption fills and decryption must be given
 * back. Descriptors are held by Fd, so every early return closes them.
 */
#include "core/security/hv_file_crypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/security/hv_cipher.h"

namespace {

const size_t kFileBlock = 16;
// 10240 is 640 blocks of 16, so every piece handed to Crypt is whole blocks.
const size_t kPiece = 10240;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Safe to call twice: once fd_ is -1 it reports success, and the destructor's call adds nothing.
  bool Close() {
    if (fd_ < 0) return true;
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

// Reads exactly length bytes; false on an error or when the file ends first.
bool ReadFull(int fd, uint8_t* buf, size_t length) {
  while (length > 0) {
    const ssize_t n = read(fd, buf, length);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 means end of file came before length bytes, which counts as failure.
    if (n <= 0) return false;
    buf += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* buf, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, buf, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool CryptBody(bool encrypt, HVCrytoAlgo& algo, int src, int dst, uint64_t size, uint8_t* tail) {
  uint8_t in[kPiece];
  uint8_t out[kPiece];
  // Example: a 40-byte file gives main_part 32 and rest 8.
  uint64_t main_part = size / kFileBlock * kFileBlock;
  while (main_part > 0) {
    const size_t piece = main_part < kPiece ? static_cast<size_t>(main_part) : kPiece;
    if (!ReadFull(src, in, piece) || !algo.Crypt(encrypt, in, out, piece) ||
        !WriteFull(dst, out, piece)) {
      return false;
    }
    main_part -= piece;
  }
  const size_t rest = static_cast<size_t>(size % kFileBlock);
  if (rest == 0) return true;
  if (tail == nullptr) return false;
  uint8_t block[kFileBlock] = {};
  // Encryption reads the rest into a zeroed block, encrypts all 16 bytes, keeps them whole in tail
  // and writes only the first rest bytes. Decryption reads nothing more from src: it decrypts the
  // 16-byte tail and writes its first rest bytes.
  if (encrypt) {
    if (!ReadFull(src, block, rest) || !algo.Crypt(true, block, out, kFileBlock)) return false;
    memcpy(tail, out, kFileBlock);
  } else if (!algo.Crypt(false, tail, out, kFileBlock)) {
    return false;
  }
  return WriteFull(dst, out, rest);
}

}  // namespace

bool hv_crypt_file_body(bool encrypt, HVCrytoAlgo& algo, const char* src, const char* dst,
                        uint8_t* tail) {
  // The destination is removed first, so it must never name the source.
  if (src == nullptr || dst == nullptr || strcmp(src, dst) == 0) return false;
  // Removing first lets O_EXCL make a fresh 0600 file and never follow a planted link.
  unlink(dst);
  Fd in(open(src, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd out(open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  // fsync runs only after CryptBody succeeds; the close result is checked as well, so a write
  // error reported at close also fails the call.
  const bool ok =
      CryptBody(encrypt, algo, in.get(), out.get(), static_cast<uint64_t>(st.st_size), tail) &&
      fsync(out.get()) == 0;
  return out.Close() && ok;
}

bool hv_crypt_file(bool encrypt, HVCrytoAlgo& algo, const char* path, const char* target,
                   uint8_t* tail) {
  if (path == nullptr || path[0] == '\0') return false;
  const std::string work = std::string(path) + ".enc";
  const char* dest =
      (target != nullptr && target[0] != '\0' && strcmp(target, path) != 0) ? target : path;
  // rename() replaces the target in one step, so the name never stands empty; a failed rename
  // leaves the target as it was.
  if (hv_crypt_file_body(encrypt, algo, path, work.c_str(), tail) &&
      rename(work.c_str(), dest) == 0) {
    return true;
  }
  unlink(work.c_str());
  return false;
}

bool hv_aes_crypt_file(bool encrypt, const char* text, const char* path, const char* target,
                       uint8_t* tail) {
  HV_AES_KEY key;
  if (!hv_aes_key_from_text(&key, text, encrypt, 256)) return false;
  // One schedule serves as both arguments because hv_aes_key_from_text built it for the requested
  // direction only.
  HVCrytoAlgoAES algo(&key, &key);
  return hv_crypt_file(encrypt, algo, path, target, tail);
}

bool hv_sm4_crypt_file(bool encrypt, const char* password, const char* path, const char* target,
                       uint8_t* tail) {
  // Refuse a password that makes no key before any file is touched.
  HV_SM4_CTX probe;
  if (!hv_sm4_key_from_password(&probe, password)) return false;
  HVCrytoAlgoSM4 algo(password);
  return hv_crypt_file(encrypt, algo, path, target, tail);
}
