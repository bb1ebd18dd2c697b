/*
 * Makes the per-factor items of a login from the server that asked for them, keyed by sub id and
 * sub type.
 */
#include "app/control/login/hvx_auth_track_item.h"

#include "client/models/hv_auth_server_info.h"

std::string HVXAuthTrackItem::keyWithAuth(const HVAuthServerInfo& server) {
  return std::to_string(server.sub_id) + "-" + std::to_string(server.sub_type);
}

std::shared_ptr<HVXAuthTrackItem> HVXAuthTrackItem::itemWithAuth(const HVAuthServerInfo* server) {
  auto item = std::make_shared<HVXAuthTrackItem>();
  if (server != nullptr) {
    item->key = keyWithAuth(*server);
    item->authSubID = server->sub_id;
    item->authSubType = server->sub_type;
    const std::string name = server->name.value_or("");
    // An empty or missing name falls back to the sub name, and then to empty text.
    item->authName = !name.empty() ? name : server->sub_name.value_or("");
  }
  return item;
}
