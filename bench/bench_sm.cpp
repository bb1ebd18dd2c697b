// bench-link: hv_core_security OpenSSL::Crypto
// Our SM3 and SM4 (ECB, CBC) beside OpenSSL's EVP implementations on 16 KiB buffers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/security/hv_sm3.h"
#include "core/security/hv_sm4.h"

namespace {

constexpr size_t kLen = 16384;

std::vector<uint8_t> Data() {
  std::vector<uint8_t> v(kLen);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Sm3_Ours(benchmark::State& state) {
  auto data = Data();
  uint8_t out[32];
  for (auto _ : state) {
    hv_sm3(data.data(), static_cast<int>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLen));
}

void BM_Sm3_OpenSSL(benchmark::State& state) {
  auto data = Data();
  uint8_t out[32];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(const_cast<EVP_MD*>(md));
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLen));
}

void Sm4Ours(benchmark::State& state, int mode, bool decrypt) {
  auto data = Data();
  std::vector<uint8_t> out(kLen);
  HV_SM4_CTX ctx;
  hv_sm4_setkey(&ctx, data.data(), data.data() + 16);
  for (auto _ : state) {
    if (decrypt) {
      hv_sm4_decrypt(&ctx, mode, data.data(), kLen, out.data());
    } else {
      hv_sm4_encrypt(&ctx, mode, data.data(), kLen, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLen));
}

void Sm4OpenSSL(benchmark::State& state, const char* name, bool decrypt) {
  auto data = Data();
  std::vector<uint8_t> out(kLen + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx, cipher, nullptr, data.data(), data.data() + 16, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(kLen));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLen));
}

void BM_Sm4Ecb_Ours(benchmark::State& s) {
  Sm4Ours(s, HV_SM4_ECB, false);
}
void BM_Sm4Ecb_OpenSSL(benchmark::State& s) {
  Sm4OpenSSL(s, "SM4-ECB", false);
}
void BM_Sm4CbcEnc_Ours(benchmark::State& s) {
  Sm4Ours(s, HV_SM4_CBC, false);
}
void BM_Sm4CbcEnc_OpenSSL(benchmark::State& s) {
  Sm4OpenSSL(s, "SM4-CBC", false);
}
void BM_Sm4CbcDec_Ours(benchmark::State& s) {
  Sm4Ours(s, HV_SM4_CBC, true);
}
void BM_Sm4CbcDec_OpenSSL(benchmark::State& s) {
  Sm4OpenSSL(s, "SM4-CBC", true);
}

}  // namespace

BENCHMARK(BM_Sm3_Ours);
BENCHMARK(BM_Sm3_OpenSSL);
BENCHMARK(BM_Sm4Ecb_Ours);
BENCHMARK(BM_Sm4Ecb_OpenSSL);
BENCHMARK(BM_Sm4CbcEnc_Ours);
BENCHMARK(BM_Sm4CbcEnc_OpenSSL);
BENCHMARK(BM_Sm4CbcDec_Ours);
BENCHMARK(BM_Sm4CbcDec_OpenSSL);
BENCHMARK_MAIN();
