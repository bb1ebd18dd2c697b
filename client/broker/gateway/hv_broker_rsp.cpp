/*
 * Builds gateway reply objects from a code and text, or from a message reply. It also builds a
 * QR-code login state from a reply's JSON dictionary.
 */
#include "client/broker/gateway/hv_broker_rsp.h"

#include <memory>

#include "client/broker/gateway/hv_portal_broker.h"
#include "client/kits/hv_dictionary_kit.h"

HVBrokerRsp::HVBrokerRsp() : errcode_(HVPmsgReplyReader::kFailure) {}

HVBrokerRsp::HVBrokerRsp(int64_t errcode, std::optional<std::string> errmsg)
    : errcode_(errcode),
      errmsg_(errmsg.has_value() ? std::move(errmsg) : HVPortalBroker::errorTextForCode(errcode)) {}

HVBrokerRsp::HVBrokerRsp(const HVPortalBrokerMsgRsp& rsp)
    : host(rsp.host), port(rsp.port), errcode_(rsp.errcode), errmsg_(rsp.errmsg) {}

std::shared_ptr<HVAuthQRCodeInfo> HVAuthQRCodeInfo::qrcodeWithBrokerRsp(const HVJSON& dict) {
  // The constructor is private, so new is used rather than make_shared. The base reads the
  // dictionary, then each text field is looked up on its own.
  std::shared_ptr<HVAuthQRCodeInfo> info(new HVAuthQRCodeInfo(dict));
  info->sid = HVDictionaryKit::dictionaryStringForKey(dict, "sid");
  info->qrcode_data = HVDictionaryKit::dictionaryStringForKey(dict, "qrcode_data");
  info->qrcode_url = HVDictionaryKit::dictionaryStringForKey(dict, "qrcode_url");
  info->token = HVDictionaryKit::dictionaryStringForKey(dict, "token");
  info->uid = HVDictionaryKit::dictionaryStringForKey(dict, "uid");
  return info;
}
