// The broker's requests, how they travel (a "PMSG" exchange off the core thread, the message
// tunnel on it), the reply dispatch, and the automatic login that chains its requests through
// the replies.

#include "core/login/hv_broker.h"

#include <event2/event.h>

#include <cstring>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/hv_engine_hooks.h"
#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_broker_entry.h"

namespace {

// "Password will expire": the login goes on.
constexpr int kPasswordWillExpire = 0x02000429;

std::string Decimal(uint32_t value) {
  return std::to_string(value);
}

}  // namespace

void HVBrokerMsgHandler::OnRspMsgJson(HV_TAP_CTX* ctx, int, const char* json) {
  --pending_;
  if (broker_ == nullptr) {
    // Orphaned by its broker: this was one of the replies it still owed.
    if (pending_ <= 0) delete this;
    return;
  }
  broker_->OnTunnelReply(ctx, json);
}

HVBroker::HVBroker()
    : handler_(new HVBrokerMsgHandler(this)), logger_(HV_LOG_TAG_OPS, "[broker]") {}

HVBroker::~HVBroker() {
  // A request still out on the core thread will be answered into the handler: it stays until
  // then and goes by itself.
  if (handler_->Pending() > 0) {
    handler_->Orphan();
  } else {
    delete handler_;
  }
}

int HVBroker::SacGetPortal() {
  HVJSONObject request;
  request["hostname"] = vpn_host;
  return Exchange("sac_get_portal", std::move(request));
}

int HVBroker::SacAuth(const HVJSONObject& extra) {
  HVJSONObject request = extra;
  request["username"] = username;
  request["password"] = password;
  request["emark"] = emark;
  request["auth_id"] = Decimal(auth_id);
  request["auth_sub_id"] = Decimal(auth_sub_id);
  request["auth_sub_type"] = Decimal(auth_sub_type);
  return Exchange("sac_auth", std::move(request));
}

int HVBroker::SacGetUserdata() {
  HVJSONObject request;
  request["ticket"] = ticket;
  request["antivirus"] = "1";
  request["hostbinds"] = hostbinds;
  return Exchange("sac_get_userdata", std::move(request));
}

int HVBroker::SacBindHost() {
  HVJSONObject request;
  request["ticket"] = ticket;
  request["hostbinds"] = hostbinds;
  return Exchange("sac_bind_host", std::move(request));
}

int HVBroker::AgentLogin() {
  HVJSONObject request;
  request["username"] = username;
  request["password"] = password;
  request["emark"] = emark;
  return Exchange("agent_login", std::move(request));
}

void HVBroker::SacLogout() {
  if (uid != 0) {
    HVJSONObject request;
    request["ticket"] = ticket;
    Exchange("sac_logout", std::move(request));
    std::string ignored;
    hv_engine_cmd_execute(ignored, "session_set_userdata", "{\"uid\": \"0\"}");
  }
  auth_id = 0;
  auth_sub_id = 0;
  auth_sub_type = 0;
  uid = 0;
  ticket.clear();
  userdata.clear();
  login_json.clear();
}

int HVBroker::Exchange(const char* name, HVJSONObject request) {
  // Without a gateway of its own the codec would send the request (ticket or password) to the
  // session's gateway: the broker sends it nowhere.
  if (vpn_host.empty() || vpn_port == 0) {
    logger_.Info("Message %s refused: the broker has no gateway", name);
    result = kHVBrokerFailed;
    return kHVBrokerFailed;
  }
  request["vpn_host"] = vpn_host;
  request["vpn_port"] = Decimal(vpn_port);
  request["vpn_sni"] = vpn_sni;
  std::string reply;
  const int rc = SendMessage(name, hv_json_dump(HVJSON(std::move(request))), &reply);
  if (hv_engine_on_core_thread()) return rc;
  if (rc != 0) {
    result = rc;
    return rc;
  }
  return OnResponse(HVVPNMsgContext::GetMsgID(name, strlen(name)), reply.c_str());
}

int HVBroker::SendMessage(const char* name, const std::string& json, std::string* reply) {
  if (!hv_engine_on_core_thread()) {
    std::string out;
    const int rc = HVBrokerEntry::Message(out, name, json.c_str());
    if (rc == 0 && reply != nullptr) *reply = std::move(out);
    return rc;
  }
  const uint64_t mine = ++sent_;
  handler_->Expect();
  HV_TAP_CTX* ctx = hv_engine_perform_json_request(name, json.c_str(), handler_, nullptr);
  if (ctx == nullptr) {
    handler_->Unexpect();  // no context: the handler hears nothing
    return kHVBrokerFailed;
  }
  // A failure to build or connect is answered inside the call, and handled already.
  if (answered_ >= mine) return result;
  auto_ctx_ = ctx;
  return 0;
}

void HVBroker::OnTunnelReply(HV_TAP_CTX* ctx, const char* json) {
  if (ctx == auto_ctx_) auto_ctx_ = nullptr;
  answered_ = sent_;
  OnResponse(ctx != nullptr ? ctx->msgtag : 0, json);
}

int HVBroker::OnResponse(uint32_t tag, const char* json) {
  if (tag == HV_MSG_SAC_LOGOUT) {
    result = 0;
    return 0;
  }
  HVJSON reply;
  std::string error;
  hv_json_parse(reply, json != nullptr ? json : "", error);
  const int code = hv_json_get_int(reply, "errcode", 0);
  if (tag == HV_MSG_SAC_BIND_HOST) bind_pending_ = false;
  int r = code;
  if (code != 0 && code != kPasswordWillExpire) {
    FailAutoLogin(code);
  } else {
    switch (tag) {
      case HV_MSG_SAC_GET_PORTAL:
        r = OnPortalReply(reply);
        if (!auto_running_) break;
        if (r != 0) {
          FailAutoLogin(r);
        } else {
          r = SacAuth({});
          ContinueAutoLogin(r);
        }
        break;
      case HV_MSG_SAC_AUTH:
        r = OnAuthReply(reply);
        if (!auto_running_) break;
        if (uid == 0) {
          // An authentication that names no user is no login.
          r = kHVBrokerFailed;
          FailAutoLogin(r);
        } else {
          r = SacGetUserdata();
          ContinueAutoLogin(r);
        }
        break;
      case HV_MSG_SAC_GET_USERDATA:
        r = OnUserDataReply(reply);
        // A host-binding round still out ends the login when its user data comes.
        if (!auto_running_ || bind_pending_) break;
        if (r != 0) {
          FailAutoLogin(r);
        } else {
          FinishAutoLogin();
        }
        break;
      case HV_MSG_SAC_BIND_HOST:
        r = 0;
        // The binding is in place before the user data is asked for again.
        if (!auto_running_) break;
        r = SacGetUserdata();
        ContinueAutoLogin(r);
        break;
      case HV_MSG_AGENT_LOGIN:
        r = OnAgentLoginReply(reply);
        if (auto_running_) FinishAutoLogin();
        break;
      default:
        r = 0;
        break;
    }
  }
  result = r;
  return r;
}

void HVBroker::StartAutoLogin(event* done) {
  logger_.Trace("Start login automatically: vpn=%s_%d", vpn_host.c_str(), int(vpn_port));
  if (auto_running_ || vpn_host.empty()) return;
  auto_running_ = true;
  auto_event_ = done;
  hostbind_rounds_ = 0;
  bind_pending_ = false;
  ContinueAutoLogin(SacGetPortal());
}

void HVBroker::StartAutoAgentLogin(event* done) {
  logger_.Trace("Start Agent login automatically: vpn=%s_%d", vpn_host.c_str(), int(vpn_port));
  if (auto_running_ || vpn_host.empty()) return;
  auto_running_ = true;
  auto_event_ = done;
  ContinueAutoLogin(AgentLogin());
}

void HVBroker::CancelAutoLogin() {
  logger_.Trace("Canceling auto-login");
  // Forgotten first: the drop answers the request at once, and that answer must not act.
  auto_running_ = false;
  auto_event_ = nullptr;
  bind_pending_ = false;
  if (auto_ctx_ != nullptr) hv_engine_drop_tap(auto_ctx_, "broker-cancel_auto_login");
}

void HVBroker::FinishAutoLogin() {
  event* done = auto_event_;
  auto_event_ = nullptr;
  auto_running_ = false;
  bind_pending_ = false;
  if (done != nullptr) event_active(done, EV_TIMEOUT, 0);
}

void HVBroker::FailAutoLogin(int code) {
  if (!auto_running_) return;
  result = code;
  SacLogout();
  FinishAutoLogin();
}

void HVBroker::ContinueAutoLogin(int rc) {
  if (rc != 0) FailAutoLogin(rc);
}

void HVBroker::CopyFrom(const HVBroker& other) {
  mode = other.mode;
  vpn_host = other.vpn_host;
  vpn_port = other.vpn_port;
  vpn_sni = other.vpn_sni;
  auth_name = other.auth_name;
  emark = other.emark;
  username = other.username;
  password = other.password;
  hostbinds = other.hostbinds;
  smail_agent = other.smail_agent;
  proxy_options = other.proxy_options;
  proxy_user = other.proxy_user;
  proxy_password = other.proxy_password;
  auth_id = other.auth_id;
  auth_sub_id = other.auth_sub_id;
  auth_sub_type = other.auth_sub_type;
  uid = other.uid;
  eid = other.eid;
  ticket = other.ticket;
  userdata = other.userdata;
  login_json = other.login_json;
  result = other.result;
}
