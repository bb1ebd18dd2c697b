#pragma once
// The base of reply objects that carry a status and a message.

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVRESTRsp {
 public:
  // Status 404 and the empty message.
  HVRESTRsp() = default;
  // Status 0 and no message, then "status" and "message" of the dictionary when it is an object
  // (a message that is not a text stays none).
  explicit HVRESTRsp(const HVJSON* dictionary);
  virtual ~HVRESTRsp() = default;

  int64_t status() const { return status_; }
  void setStatus(int64_t status) { status_ = status; }
  const std::optional<std::string>& message() const { return message_; }
  void setMessage(std::optional<std::string> message) { message_ = std::move(message); }

 private:
  int64_t status_ = 404;
  std::optional<std::string> message_ = std::string();
};
