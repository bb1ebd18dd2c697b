#pragma once
// One authentication factor the user passed, or, inside the saved record, the stored
// credentials of one factor. Items carry no lock: each is filled on one worker thread and only
// read once it has been handed on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class HVAuthServerInfo;

class HVXAuthTrackItem {
 public:
  // "<sub_id>-<sub_type>": two servers with the same pair share one saved item.
  static std::string keyWithAuth(const HVAuthServerInfo& server);
  // A new item of the server (none: no key, sub id 0); names and secrets none, flags off.
  static std::shared_ptr<HVXAuthTrackItem> itemWithAuth(const HVAuthServerInfo* server);

  bool storable = false;
  bool canResetPass = false;
  bool manualLogin = false;
  std::string key;
  int64_t authSubID = 0;
  uint64_t authSubType = 0;
  std::string authName;
  std::optional<std::string> emark;
  std::optional<std::string> username;
  // Clear text in memory; none while a saved one could not be decrypted (see sealedPassword).
  std::optional<std::string> password;
  std::string ticket;
  std::string displayUname;
  std::string passuname;
  // The saved ciphertext of a password the core did not decrypt (it was not running): kept to
  // be written back unchanged, and nothing is submitted for it meanwhile.
  std::optional<std::string> sealedPassword;
};
