#pragma once
// The login record as an earlier login at the test gateway left it, for the login model's and
// the login window's tests.

#include <cstdint>
#include <memory>
#include <string>

#include "app/control/login/hvx_auth_record.h"

namespace hvtest {

// The gateway at 127.0.0.1:port, and the user name (no password) saved for the one factor of
// the sub-authentication sub_id; no automatic login.
inline void RememberUsername(HVXAuthRecord& record, int64_t port, int64_t sub_id,
                             const std::string& username) {
  record.setVpn_host("127.0.0.1");
  record.setVpn_port(port);
  auto item = std::make_shared<HVXAuthTrackItem>();
  item->key = std::to_string(sub_id) + "-0";
  item->authSubID = sub_id;
  item->username = username;
  const HVXAuthRecord::TrackList saved{item};
  record.updateTrackItemsAutoLogin(&saved, false);
}

}  // namespace hvtest
