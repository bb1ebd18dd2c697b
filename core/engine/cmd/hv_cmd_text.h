#pragma once
// Small text forms that several command handlers answer in.

#include <cstdint>
#include <string>

#include "core/net/hv_net_addr.h"

// The address as text: IPv6 text for an IPv6 record, else dotted IPv4 ("0.0.0.0" for none).
std::string hv_cmd_ip_text(const HV_IP_ADDR& ip);
// Unsigned decimal text ("%llu").
std::string hv_cmd_u64(uint64_t value);
// Standard Base64 of the bytes.
std::string hv_cmd_base64(const void* bytes, size_t length);
