#pragma once
// "smxengine": the OpenSSL ENGINE that offers the core's SM4 (ECB or CBC, as the SM4-ECB switch
// of hv_ssl_context.h says at each request) as the cipher of NID 182.

#include <openssl/types.h>

// Registers the engine (once) and makes it the default engine; the engine or null. The engine
// keeps its reference for the life of the process.
ENGINE* smx_engine_setup();
bool hv_smx_engine_load();
ENGINE* hv_smx_engine_load_dynamic(const char* id);

constexpr int HV_SMX_CIPHER_NID = 182;
