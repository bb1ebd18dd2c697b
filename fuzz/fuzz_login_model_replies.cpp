// fuzz-link: hv_app_control_login hv_core_login
// A gateway reply body through the login model: the core's parsers of the portal, the
// authentication and the QR answers, the models' factories, and then the model itself: the
// factor table, the server chooser, the prefills, and the readers of the authentication answer
// codes and the QR states. The first byte picks the answer code, the rest is the body's JSON.
// Nothing here reaches a network or a thread: the main queue drops what is posted to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/control/login/hvx_auth_model.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/login/hv_vpn_module.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"

namespace {

const int64_t kCodes[] = {0,          0x0200041A, 0x0200041C, 0x0200041E, 0x02000429,
                          0x020004C8, 0x020004AB, 0x0200041F, 0x02000404, 0x0FFFFFFF};

class DroppingHandle : public HVQueueHandle {
 public:
  void cancel() override {}
};

// The fuzzer's thread is the main thread; what is posted never runs.
class DroppingQueue : public HVMainQueue {
 public:
  void post(HVTask) override {}
  void postAfter(std::chrono::milliseconds, HVTask) override {}
  std::unique_ptr<HVQueueHandle> addTimer(std::chrono::milliseconds, bool, HVTask) override {
    return std::make_unique<DroppingHandle>();
  }
  std::unique_ptr<HVQueueHandle> watchFd(int, unsigned, std::function<void(unsigned)>) override {
    return std::make_unique<DroppingHandle>();
  }
  bool isMain() const override { return true; }
};

// The core's data object of a reply body for tag.
HVJSON CoreData(uint32_t tag, const HVJSON& body, std::string_view text) {
  HV_TAP_CTX ctx{};
  ctx.msgtag = tag;
  // The authentication parser reads the request body it kept: the input's own bytes.
  ctx.text = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(ctx.text, text.data(), text.size());
  ctx.text[text.size()] = '\0';
  ctx.text_len = static_cast<int32_t>(text.size());
  HVJSONObject out;
  {
    HVVPNModule module(&ctx);
    module.ParseResponse(tag, body, out);
  }
  std::free(ctx.text);
  auto it = out.find("data");
  return it != out.end() ? it->second : HVJSON();
}

bool KnownFactor(uint64_t factor) {
  return factor == kHVXFactorPassword || factor == kHVXFactorCertificate ||
         factor == kHVXFactorCode || factor == kHVXFactorToken || factor == kHVXFactorQRCode;
}

void CheckAuthAnswer(int64_t code, const std::shared_ptr<HVUserInfo>& info) {
  HVBrokerRsp rsp(code, std::nullopt);
  rsp.data = info;
  const HVXAuthModel::AuthAnswer answer = HVXAuthModel::readAuthAnswer(rsp);
  if ((answer.kind == HVXAuthModel::AuthAnswer::kPassed) != (code == 0)) abort();
  if (answer.kind == HVXAuthModel::AuthAnswer::kAccountLocked && code != 0x0200041F) abort();
  const bool failed = answer.kind == HVXAuthModel::AuthAnswer::kFailed ||
                      answer.kind == HVXAuthModel::AuthAnswer::kAccountLocked;
  if (failed && (answer.text.empty() || answer.errcode == 0)) abort();
  // Without data nothing passes or waits for a password change.
  rsp.data.reset();
  const HVXAuthModel::AuthAnswer bare = HVXAuthModel::readAuthAnswer(rsp);
  if (bare.kind != HVXAuthModel::AuthAnswer::kFailed &&
      bare.kind != HVXAuthModel::AuthAnswer::kAccountLocked) {
    abort();
  }
}

void CheckQRAnswer(int64_t code, const std::shared_ptr<HVAuthQRCodeInfo>& info) {
  for (const bool poll : {false, true}) {
    HVBrokerRsp rsp(code, std::nullopt);
    rsp.data = info;
    const HVXAuthModel::QRAnswer answer = HVXAuthModel::readQRAnswer(rsp, poll);
    if (!poll && answer.status != kHVXQRShown && answer.status != kHVXQRFailed) abort();
    if ((answer.status == kHVXQRFailed) == answer.failure.empty()) abort();
    if (answer.status != kHVXQRFailed && code != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_hv_log_level.store(HV_LOG_OFF + 1);
  // Set in memory, so that no model writes the user's settings file.
  HVSettings::SetBool(kHVXSettingAutoLoginFlag, true);
  HVDispatch::setMain(std::make_shared<DroppingQueue>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  HVJSON body;
  std::string error;
  hv_json_parse_text(body, text, error);

  const auto portal = HVPortalInfo::portalWithBrokerRsp(CoreData(0x02000202, body, text));
  const auto info = HVUserInfo::userinfoWithBrokerRsp(CoreData(0x02000203, body, text));
  const auto qr = HVAuthQRCodeInfo::qrcodeWithBrokerRsp(CoreData(0x02000215, body, text));

  // A record of this gateway that saved the first server's credentials, for the prefills.
  auto record = std::make_shared<HVXAuthRecord>();
  record->setVpn_host("gw.test");
  record->setVpn_port(443);
  if (!portal->authServers.empty()) {
    auto item = HVXAuthTrackItem::itemWithAuth(portal->authServers[0].get());
    item->username = "saved-user";
    item->password = "saved-pw";
    item->storable = true;
    const HVXAuthRecord::TrackList saved{item};
    record->updateTrackItemsAutoLogin(&saved, true);
  }
  auto model = HVXAuthModel::create(record);
  model->setNotice(false);
  model->setPortalInfo(portal);
  if (model->authHidden()) abort();
  const auto& servers = portal->authServers;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!KnownFactor(model->factorWithAuthServer(*servers[i]))) abort();
    model->selectAuthAtIndex(static_cast<int64_t>(i));
    if (model->authIndex() != static_cast<int64_t>(i) || model->chain().size() != 1 ||
        model->current() != servers[i]) {
      abort();
    }
    (void)model->authHidden();
    (void)model->username();
    (void)model->password();
  }
  model->selectAuthByID(info->authsvr ? info->authsvr->authid : 0);
  // The answer as the next chain element: the next factor and its prefills.
  model->addAuthChainElement(info);
  if (!KnownFactor(model->factor())) abort();
  (void)model->authHidden();
  (void)model->username();
  (void)model->password();
  (void)model->qrcodePushUsername();

  CheckAuthAnswer(code, info);
  CheckQRAnswer(code, qr);
  return 0;
}
