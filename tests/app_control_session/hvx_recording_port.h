#pragma once
// A user-interface port for the control tests: every text its default, and the interface's
// two-entry OEM error-message table; counts what is asked.

#include <atomic>

#include "app/control/hvx_ui_port.h"

namespace hvtest {

inline constexpr const char* kOemCn102 =
    "您手机号码不合规，请联系信息公司IT服务热线进行处理，联系电话000-00000000";
inline constexpr const char* kOemEn102 =
    "Your mobile number is invalid, please contact the administrator.";

class RecordingUIPort : public HVXUIPort {
 public:
  std::string textForKey(const std::string&, const std::string& chinese_default) override {
    ++texts;
    return chinese_default;
  }
  HVJSON errorMessages() override {
    ++tables;
    return HVJSON::parse(std::string(R"([
      {"errcode": "0x0CC00101",
       "cn": "您手机号码为空，请联系信息公司IT服务热线进行处理，联系电话000-00000000",
       "en": "Your mobile number does not exist, please contact the administrator."},
      {"errcode": "0x0CC00102", "cn": ")") +
                         kOemCn102 + R"(", "en": ")" + kOemEn102 + R"("}])");
  }
  std::string appTitle() override { return "MarevoVPN"; }

  std::atomic<int> texts{0};
  std::atomic<int> tables{0};
};

}  // namespace hvtest
