/*
 * Implements every getter of HVXLoginModel by returning a public field as it stands, so a test
 * puts the model in any state by assigning fields before the window reads them. Every command and
 * setter appends one text to calls, in call order and with duplicates kept. Setters that change a
 * getter's value also store it first, so the window sees the change straight away. The record is
 * made once in the constructor, and the delegate is only kept. A test reads calls directly or asks
 * Called for an exact entry.
 */
#pragma once
// A login model whose state the test sets and whose requests it records as "what:detail" texts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/login/hvx_login_model.h"

namespace hvtest {

class FakeLoginModel : public HVXLoginModel {
 public:
  // The record is made here once, so record() hands the window the same object on every call.
  FakeLoginModel() : record_(std::make_shared<HVXAuthRecord>()) {}

  int64_t stage() const override { return stage_; }
  uint64_t factor() const override { return factor_; }
  std::shared_ptr<HVAuthServerInfo> current() const override { return current_; }
  std::string vpn_host() const override { return host_; }
  int64_t vpn_port() const override { return port_; }
  bool canBack() const override { return canBack_; }
  bool isAtChainHead() const override { return atChainHead_; }
  ServerList combineAuthList() const override { return combined_; }
  ServerList authList() const override { return authList_; }
  bool authHidden() const override { return authHidden_; }
  bool isAutoLogin() const override { return autoLogin_; }
  bool passwRetrievable() const override { return retrievable_; }
  std::string username() const override { return username_; }
  std::string password() const override { return password_; }
  std::optional<std::string> qrcodePushUsername() const override { return pushUser_; }
  // No field backs the policy: each call returns a default-constructed HVPasswordPolicy.
  HVPasswordPolicy passPolicy() const override { return HVPasswordPolicy(); }
  bool isPerformVpnServiceLogin() const override { return vpnService_; }
  bool isRemeberAutoLogin() const override { return rememberAuto_; }
  std::shared_ptr<HVXAuthRecord> record() const override { return record_; }

  // std::to_string on a bool gives "0" or "1", so setIsPerformVpnServiceLogin(true) logs
  // "vpnservice:1".
  void setIsPerformVpnServiceLogin(bool value) override {
    vpnService_ = value;
    Add("vpnservice:" + std::to_string(value));
  }
  void setVpnserviceLoginParams(const std::optional<HVJSON>& params) override {
    // Only whether parameters were given is logged, never their content.
    Add(std::string("params:") + (params ? "set" : "none"));
  }
  void setRemeberAutoLogin(bool value) override {
    rememberAuto_ = value;
    Add("remember_auto:" + std::to_string(value));
  }
  void connectHostPortRemember(const std::string& host, int64_t port, bool remember) override {
    // For example, connectHostPortRemember("gw", 8443, true) logs "connect:gw:8443:1".
    Add("connect:" + host + ":" + std::to_string(port) + ":" + std::to_string(remember));
  }
  void startAutoLogin() override { Add("auto_login"); }
  void abortRequest() override { Add("abort"); }
  void goBack() override { Add("back"); }
  void cleanup() override { Add("cleanup"); }
  void selectAuthAtIndex(int64_t index) override { Add("select_index:" + std::to_string(index)); }
  void selectAuthByID(int64_t authid) override { Add("select_id:" + std::to_string(authid)); }
  void setForceRequestVCode(bool value) override { Add("force_vcode:" + std::to_string(value)); }
  void requestVerifyCodeForTarget(const std::string& target) override {
    Add("send_code:" + target);
  }
  void authUsernamePasswordCode(const std::optional<std::string>& u,
                                const std::optional<std::string>& p,
                                const std::optional<std::string>& c) override {
    // An absent part is written as "-", so an empty string and an absent value stay distinct: u =
    // "bob", p absent, c = "42" gives "auth:bob:-:42", while u = "" with the rest absent gives
    // "auth::-:-".
    Add("auth:" + u.value_or("-") + ":" + p.value_or("-") + ":" + c.value_or("-"));
  }
  void qrcodeSwitchFactor() override { Add("qr_switch"); }
  void qrcodeReload() override { Add("qr_reload"); }
  void qrcodeDisablePush() override { Add("qr_disable_push"); }
  // The delegate is only held here; no method of this class calls it.
  void setDelegate(std::shared_ptr<HVXAuthModelDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }

  void Add(const std::string& call) { calls.push_back(call); }
  // Matches whole entries only, so Called("auth:bob") is false when the log holds "auth:bob:-:-";
  // the scan is linear over calls.
  bool Called(const std::string& call) const {
    for (const auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

  // Every call appends its text here, oldest first; nothing clears it.
  std::vector<std::string> calls;
  int64_t stage_ = 0;
  // The defaults match a plain first screen: factor 1, port 443, at the chain head, with no going
  // back.
  uint64_t factor_ = 1;
  std::shared_ptr<HVAuthServerInfo> current_ = std::make_shared<HVAuthServerInfo>();
  std::string host_;
  int64_t port_ = 443;
  bool canBack_ = false;
  bool atChainHead_ = true;
  ServerList combined_;
  ServerList authList_;
  bool authHidden_ = false;
  bool autoLogin_ = false;
  bool retrievable_ = false;
  std::string username_;
  std::string password_;
  std::optional<std::string> pushUser_;
  bool vpnService_ = false;
  bool rememberAuto_ = false;
  std::shared_ptr<HVXAuthRecord> record_;
  std::shared_ptr<HVXAuthModelDelegate> delegate_;
};

}  // namespace hvtest
