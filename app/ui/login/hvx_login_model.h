/*
 * Declares the login model as an interface of pure-virtual reads (stage, factor, current server,
 * VPN address, credentials, policies, saved record) and pure-virtual requests (connect, pick an
 * auth, submit credentials, QR actions, go back, abort, clean up). HVXAuthModelPort implements
 * every member with one call on a held HVXAuthModel and adds no state, checks or ordering of its
 * own. Requests flow in through these calls, and events flow back only through the delegate given
 * to setDelegate.
 */
#pragma once
// What the login window and its panels read from and ask of the login model, behind a small
// interface so that panel layouts can be driven from a fake; HVXAuthModelPort is the real one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/control/login/hvx_auth_model.h"
#include "client/models/hv_auth_server_info.h"
#include "client/models/hv_password_policy.h"
#include "client/models/hv_portal_info.h"
#include "core/runtime/hv_json.h"

class HVXLoginModel {
 public:
  using ServerList = HVPortalInfo::AuthServerList;
  // The virtual destructor lets a shared_ptr to the interface destroy a HVXAuthModelPort or a fake
  // through the base pointer.
  virtual ~HVXLoginModel() = default;

  // ---- read ----
  virtual int64_t stage() const = 0;
  virtual uint64_t factor() const = 0;
  // The result may be null; code that reads fields of the server must check it first.
  virtual std::shared_ptr<HVAuthServerInfo> current() const = 0;
  virtual std::string vpn_host() const = 0;
  virtual int64_t vpn_port() const = 0;
  virtual bool canBack() const = 0;
  virtual bool isAtChainHead() const = 0;
  virtual ServerList combineAuthList() const = 0;
  virtual ServerList authList() const = 0;
  virtual bool authHidden() const = 0;
  virtual bool isAutoLogin() const = 0;
  virtual bool passwRetrievable() const = 0;
  virtual std::string username() const = 0;
  virtual std::string password() const = 0;
  // An empty optional means there is no push user, and the QR panel then keeps its code view for
  // every status.
  virtual std::optional<std::string> qrcodePushUsername() const = 0;
  virtual HVPasswordPolicy passPolicy() const = 0;
  virtual bool isPerformVpnServiceLogin() const = 0;
  virtual bool isRemeberAutoLogin() const = 0;
  // The saved record whose gateway history the connect page lists.
  virtual std::shared_ptr<HVXAuthRecord> record() const = 0;

  // ---- ask ----
  virtual void setIsPerformVpnServiceLogin(bool value) = 0;
  virtual void setVpnserviceLoginParams(const std::optional<HVJSON>& params) = 0;
  virtual void setRemeberAutoLogin(bool value) = 0;
  // The port is passed on as int64_t, with no range check at this layer.
  virtual void connectHostPortRemember(const std::string& host, int64_t port, bool remember) = 0;
  virtual void startAutoLogin() = 0;
  virtual void abortRequest() = 0;
  virtual void goBack() = 0;
  virtual void cleanup() = 0;
  virtual void selectAuthAtIndex(int64_t index) = 0;
  virtual void selectAuthByID(int64_t authid) = 0;
  virtual void setForceRequestVCode(bool value) = 0;
  virtual void requestVerifyCodeForTarget(const std::string& target) = 0;
  // Each part may be nullopt and is forwarded exactly as given; nothing here fills a missing part
  // from username() or password().
  virtual void authUsernamePasswordCode(const std::optional<std::string>& username,
                                        const std::optional<std::string>& password,
                                        const std::optional<std::string>& code) = 0;
  // The QR panel's "change user" button calls qrcodeDisablePush and then qrcodeReload, so that
  // order reaches the inner model unchanged.
  virtual void qrcodeSwitchFactor() = 0;
  virtual void qrcodeReload() = 0;
  virtual void qrcodeDisablePush() = 0;
  // The observer of the model's events; none detaches it. The model holds it strongly.
  virtual void setDelegate(std::shared_ptr<HVXAuthModelDelegate> delegate) = 0;
};

// The login model itself.
class HVXAuthModelPort : public HVXLoginModel {
 public:
  // There is no null check; every override dereferences m_, so the port must be built with a
  // non-null model.
  explicit HVXAuthModelPort(std::shared_ptr<HVXAuthModel> model) : m_(std::move(model)) {}
  // Gives code that needs more than the interface the wrapped model itself, shared rather than
  // copied.
  const std::shared_ptr<HVXAuthModel>& model() const { return m_; }

  int64_t stage() const override { return m_->stage(); }
  uint64_t factor() const override { return m_->factor(); }
  std::shared_ptr<HVAuthServerInfo> current() const override { return m_->current(); }
  std::string vpn_host() const override { return m_->vpn_host(); }
  int64_t vpn_port() const override { return m_->vpn_port(); }
  bool canBack() const override { return m_->canBack(); }
  bool isAtChainHead() const override { return m_->isAtChainHead(); }
  ServerList combineAuthList() const override { return m_->combineAuthList(); }
  ServerList authList() const override { return m_->authList(); }
  bool authHidden() const override { return m_->authHidden(); }
  bool isAutoLogin() const override { return m_->isAutoLogin(); }
  bool passwRetrievable() const override { return m_->passwRetrievable(); }
  std::string username() const override { return m_->username(); }
  std::string password() const override { return m_->password(); }
  std::optional<std::string> qrcodePushUsername() const override {
    return m_->qrcodePushUsername();
  }
  HVPasswordPolicy passPolicy() const override { return m_->passPolicy(); }
  bool isPerformVpnServiceLogin() const override { return m_->isPerformVpnServiceLogin(); }
  bool isRemeberAutoLogin() const override { return m_->isRemeberAutoLogin(); }
  std::shared_ptr<HVXAuthRecord> record() const override { return m_->record(); }

  void setIsPerformVpnServiceLogin(bool value) override { m_->setIsPerformVpnServiceLogin(value); }
  void setVpnserviceLoginParams(const std::optional<HVJSON>& params) override {
    m_->setVpnserviceLoginParams(params);
  }
  void setRemeberAutoLogin(bool value) override { m_->setRemeberAutoLogin(value); }
  void connectHostPortRemember(const std::string& host, int64_t port, bool remember) override {
    m_->connectHostPortRemember(host, port, remember);
  }
  void startAutoLogin() override { m_->startAutoLogin(); }
  void abortRequest() override { m_->abortRequest(); }
  void goBack() override { m_->goBack(); }
  void cleanup() override { m_->cleanup(); }
  void selectAuthAtIndex(int64_t index) override { m_->selectAuthAtIndex(index); }
  void selectAuthByID(int64_t authid) override { m_->selectAuthByID(authid); }
  void setForceRequestVCode(bool value) override { m_->setForceRequestVCode(value); }
  void requestVerifyCodeForTarget(const std::string& target) override {
    m_->requestVerifyCodeForTarget(target);
  }
  void authUsernamePasswordCode(const std::optional<std::string>& username,
                                const std::optional<std::string>& password,
                                const std::optional<std::string>& code) override {
    m_->authUsernamePasswordCode(username, password, code);
  }
  void qrcodeSwitchFactor() override { m_->qrcodeSwitchFactor(); }
  void qrcodeReload() override { m_->qrcodeReload(); }
  void qrcodeDisablePush() override { m_->qrcodeDisablePush(); }
  // The shared_ptr is moved on, so the port keeps no reference of its own to the delegate.
  void setDelegate(std::shared_ptr<HVXAuthModelDelegate> delegate) override {
    m_->setDelegate(std::move(delegate));
  }

 private:
  // The port's only state; every read and request goes through it.
  std::shared_ptr<HVXAuthModel> m_;
};
