#pragma once
// The resolver file's text: the system's own lines, and our servers in one block at its end,
//
//   # halvlink begin
//   nameserver 192.0.2.53
//   # halvlink end
//
// which is the only part we ever write or remove; every other byte stays as it was. Only a
// block made of exactly these lines counts as ours, so a user's lines are never taken for it.

#include <string>
#include <string_view>
#include <vector>

class HVXResolvConf {
 public:
  // The servers of the nameserver lines outside our blocks, in order.
  static std::vector<std::string> systemServers(std::string_view text);
  // The servers inside our blocks, in order.
  static std::vector<std::string> ourServers(std::string_view text);
  // The text with every block of ours removed, byte for byte as it was before the blocks went
  // in.
  static std::string withoutBlock(std::string_view text);
  // withoutBlock, then one block with the servers at the end (none for an empty list). The
  // servers must be address texts (checked by the caller).
  static std::string withBlock(std::string_view text, const std::vector<std::string>& servers);
};
