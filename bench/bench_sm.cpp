// bench-link: hv_core_security OpenSSL::Crypto
// Our SM3 and SM4 (ECB, CBC) beside OpenSSL's EVP implementations at a packet's size (1400 B)
// and at 16 KiB. Each pair does the same work per iteration: a whole digest from a fresh start,
// or a cipher keyed afresh (our decryption needs a fresh schedule for every call, so both sides
// key every time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/bench_pairs.h"
#include "core/security/hv_sm3.h"
#include "core/security/hv_sm4.h"

namespace {

// Returns n input bytes plus 32 more from a generator with fixed seed 1, so every run hashes and
// encrypts the same bytes; the SM4 benchmarks take the key from bytes n to n+15 and the IV from
// n+16 to n+31.
std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n + 32);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Sm3_Ours(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  uint8_t out[32];
  for (auto _ : state) {
    // The length goes in as int, so n must stay within int range; both sizes used here do.
    hv_sm3(data.data(), static_cast<int>(n), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Sm3_Peer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  uint8_t out[32];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest is fetched once, outside the timed loop, so only initialisation, hashing and
  // finalisation are measured, matching the single call on our side.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  for (auto _ : state) {
    // Re-initialising every iteration restarts the digest, so each pass computes a whole digest
    // from a fresh start.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), n);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Sm4Ours(benchmark::State& state, int mode, bool decrypt) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  std::vector<uint8_t> out(n);
  HV_SM4_CTX ctx;
  for (auto _ : state) {
    // The key schedule is rebuilt inside the loop, so its cost counts on every call, as it does on
    // the OpenSSL side.
    hv_sm4_setkey(&ctx, data.data() + n, data.data() + n + 16);
    if (decrypt) {
      hv_sm4_decrypt(&ctx, mode, data.data(), n, out.data());
    } else {
      hv_sm4_encrypt(&ctx, mode, data.data(), n, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Sm4Peer(benchmark::State& state, const char* name, bool decrypt) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto data = Data(n);
  // The 16 spare bytes give the one extra block of output room that EVP_CipherUpdate may need
  // beyond the input length.
  std::vector<uint8_t> out(n + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  for (auto _ : state) {
    // The last argument selects the direction: 1 encrypts and 0 decrypts.
    EVP_CipherInit_ex(ctx, cipher, nullptr, data.data() + n, data.data() + n + 16, decrypt ? 0 : 1);
    // With padding off, Update processes all n block-aligned bytes itself, and no Final call is
    // timed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Sm4Ecb_Ours(benchmark::State& s) {
  Sm4Ours(s, HV_SM4_ECB, false);
}
void BM_Sm4Ecb_Peer(benchmark::State& s) {
  Sm4Peer(s, "SM4-ECB", false);
}
void BM_Sm4CbcEnc_Ours(benchmark::State& s) {
  Sm4Ours(s, HV_SM4_CBC, false);
}
void BM_Sm4CbcEnc_Peer(benchmark::State& s) {
  Sm4Peer(s, "SM4-CBC", false);
}
void BM_Sm4CbcDec_Ours(benchmark::State& s) {
  Sm4Ours(s, HV_SM4_CBC, true);
}
void BM_Sm4CbcDec_Peer(benchmark::State& s) {
  Sm4Peer(s, "SM4-CBC", true);
}

}  // namespace

BENCHMARK(BM_Sm3_Ours)->Arg(1400)->Arg(16384);
BENCHMARK(BM_Sm3_Peer)->Arg(1400)->Arg(16384);
// The SM4 runs use 1408 rather than 1400 bytes, so the input is a whole number of 16-byte blocks:
// 1408 = 88 × 16.
BENCHMARK(BM_Sm4Ecb_Ours)->Arg(1408)->Arg(16384);
BENCHMARK(BM_Sm4Ecb_Peer)->Arg(1408)->Arg(16384);
BENCHMARK(BM_Sm4CbcEnc_Ours)->Arg(1408)->Arg(16384);
BENCHMARK(BM_Sm4CbcEnc_Peer)->Arg(1408)->Arg(16384);
BENCHMARK(BM_Sm4CbcDec_Ours)->Arg(1408)->Arg(16384);
BENCHMARK(BM_Sm4CbcDec_Peer)->Arg(1408)->Arg(16384);

int main(int argc, char** argv) {
  return hvbench::Main(argc, argv);
}
