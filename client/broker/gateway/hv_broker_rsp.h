#pragma once
// A gateway reply as the application's login and session control see it: the code, the text to
// show, where the request went, and the model built from the reply's data.

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include "client/kits/hv_rest_rsp.h"
#include "core/runtime/hv_json.h"

struct HVPortalBrokerMsgRsp;

class HVBrokerRsp {
 public:
  // 0x0FFFFFFF, no text, no data.
  HVBrokerRsp();
  // The code and the text; without a text, the catalogue's text of the code ("" for 0).
  HVBrokerRsp(int64_t errcode, std::optional<std::string> errmsg);
  // Code, text, host and port of a message reply; data stays empty.
  explicit HVBrokerRsp(const HVPortalBrokerMsgRsp& rsp);

  int64_t errcode() const { return errcode_; }
  const std::optional<std::string>& errmsg() const { return errmsg_; }

  std::optional<std::string> host;
  int64_t port = 0;
  // The model built from the reply (a std::shared_ptr of the model class or a std::string),
  // or empty.
  std::any data;

  // The data when it holds a T, else null.
  template <typename T>
  const T* dataAs() const {
    return std::any_cast<T>(&data);
  }

 private:
  int64_t errcode_;
  std::optional<std::string> errmsg_;
};

// The state of a QR-code login: "status" and "message" as a REST reply, plus the session of
// the code, its picture data and URL, the token to check it with and the user it names.
class HVAuthQRCodeInfo : public HVRESTRsp {
 public:
  // "status" as an integer (0 when missing); the texts as they come (none when missing or not
  // a text).
  static std::shared_ptr<HVAuthQRCodeInfo> qrcodeWithBrokerRsp(const HVJSON& dict);

  std::optional<std::string> sid;
  std::optional<std::string> qrcode_data;
  std::optional<std::string> qrcode_url;
  std::optional<std::string> token;
  std::optional<std::string> uid;

 private:
  explicit HVAuthQRCodeInfo(const HVJSON& dict) : HVRESTRsp(&dict) {}
};
