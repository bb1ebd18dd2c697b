// bench-link: hv_core_security OpenSSL::Crypto
// Our AES helpers beside the EVP calls they wrap, at a packet's size (1400 B) and at 16 KiB:
// AES-128-CBC with a context made per call (as our functions make one), and ECB over a ready
// schedule. Each pair does the same work per iteration.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/bench_pairs.h"
#include "core/security/hv_cipher.h"

namespace {

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n + 32);
  std::mt19937 rng(3);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// One CBC call of ours, or the EVP calls it stands for, per iteration.
template <typename Crypt>
void CbcCase(benchmark::State& state, Crypt crypt) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  std::vector<uint8_t> out(n + 16);
  for (auto _ : state) {
    crypt(data.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// What our functions do: a context per call, keyed, all bytes in one update, the finish.
void EvpCbc(bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv, encrypt ? 1 : 0);
  if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
  if (!encrypt || n % 16 != 0) EVP_CipherFinal_ex(ctx, out + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_AesCbcEnc_Ours(benchmark::State& state) {
  CbcCase(state, [](const uint8_t* in, size_t n, uint8_t* out) {
    hv_aes128_cbc_encrypt(in, n, kKey, kIv, out);
  });
}
void BM_AesCbcEnc_Peer(benchmark::State& state) {
  CbcCase(state, [](const uint8_t* in, size_t n, uint8_t* out) { EvpCbc(true, in, n, out); });
}
void BM_AesCbcDec_Ours(benchmark::State& state) {
  CbcCase(state, [](const uint8_t* in, size_t n, uint8_t* out) {
    hv_aes128_cbc_decrypt(in, n, kKey, kIv, out);
  });
}
void BM_AesCbcDec_Peer(benchmark::State& state) {
  CbcCase(state, [](const uint8_t* in, size_t n, uint8_t* out) { EvpCbc(false, in, n, out); });
}

void BM_AesEcb_Ours(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  std::vector<uint8_t> out(n);
  HV_AES_KEY key;
  hv_aes_key_from_text(&key, "0123456789abcdef0123456789abcdef", true, 256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hv_aes_ecb_encrypt_key(&key, data.data(), out.data(), n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_AesEcb_Peer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  std::vector<uint8_t> out(n);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr,
                    reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"), nullptr,
                    1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(n / 16 * 16));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_AesCbcEnc_Ours)->Arg(1400)->Arg(16384);
BENCHMARK(BM_AesCbcEnc_Peer)->Arg(1400)->Arg(16384);
BENCHMARK(BM_AesCbcDec_Ours)->Arg(1408)->Arg(16384);
BENCHMARK(BM_AesCbcDec_Peer)->Arg(1408)->Arg(16384);
BENCHMARK(BM_AesEcb_Ours)->Arg(1400)->Arg(16384);
BENCHMARK(BM_AesEcb_Peer)->Arg(1400)->Arg(16384);

int main(int argc, char** argv) {
  return hvbench::Main(argc, argv);
}
