#include "platform/dbus/hv_dbus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace {

struct BusUnref {
  // Flushes any queued messages and closes the connection before the last reference is dropped.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// sd-bus returns negative errno values, so -r is the errno that strerror expects.
bool Fail(std::string* error, const char* what, int r) {
  if (error != nullptr) *error = std::string(what) + ": " + strerror(-r);
  return false;
}

}  // namespace

bool HVSessionBus::showItems(const std::vector<std::string>& uris, const std::string& startup_id,
                             std::string* error) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) return Fail(error, "no session bus", r);
  std::unique_ptr<sd_bus, BusUnref> bus(raw);

  sd_bus_message* m = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &m, "org.freedesktop.FileManager1",
                                     "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems");
  if (r < 0) return Fail(error, "ShowItems", r);
  std::unique_ptr<sd_bus_message, MessageUnref> call(m);
  // A failed append is kept in r, so every later append is skipped and a single "ShowItems
  // arguments" failure is reported.
  r = sd_bus_message_open_container(call.get(), 'a', "s");
  for (const std::string& uri : uris) {
    if (r >= 0) r = sd_bus_message_append_basic(call.get(), 's', uri.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd_bus_message_append_basic(call.get(), 's', startup_id.c_str());
  if (r < 0) return Fail(error, "ShowItems arguments", r);

  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus takes the timeout in microseconds: 5000 ms becomes 5,000,000.
  r = sd_bus_call(bus.get(), call.get(), static_cast<uint64_t>(kCallTimeoutMs) * 1000, &bus_error,
                  &reply);
  // Nothing in the answer's body is used, so the reply is released at once, whether or not the
  // call succeeded.
  sd_bus_message_unref(reply);
  if (r < 0) {
    if (error != nullptr) {
      *error = bus_error.message != nullptr ? bus_error.message : strerror(-r);
    }
    sd_bus_error_free(&bus_error);
    return false;
  }
  sd_bus_error_free(&bus_error);
  return true;
}

std::string hv_file_uri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      // High nibble first, then low: a space (0x20) becomes "%20" and the byte 0xC3 becomes "%C3".
      uri += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return uri;
}
