#pragma once
// Pieces of the proxy auto-configuration script: list entries and their JavaScript form.

#include <cstdint>
#include <string>

class HVStringList;

// Adds the address of a range whose ends are equal, else "@@first-last" (each entry once).
void hv_pac_add_ipv4_range(HVStringList& list, uint32_t first, uint32_t last);
void hv_pac_add_ipv6_range(HVStringList& list, const uint8_t first[16], const uint8_t last[16]);
// Adds prefix + first, plus "-" + last when last is not empty (each entry once).
void hv_pac_add_range_text(HVStringList& list, const char* first, const char* last,
                           const char* prefix);
// The entries as single-quoted JavaScript strings joined by ",". '\' and '\'' are escaped;
// control characters and the two Unicode line separators are dropped, so that no entry can end
// its string or the script's line.
std::string hv_pac_render_list(const HVStringList& list);
