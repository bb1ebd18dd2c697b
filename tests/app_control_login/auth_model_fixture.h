/*
 * Each test builds on GatewayCoreTest: SetUp puts an in-memory keychain in place, creates the
 * model over a fresh record and attaches the recording delegate and owner, and TearDown undoes
 * these steps in reverse. A test loads the gateway's replies with Script, reaches the
 * authentication stage with ConnectToStage1, and then drives the model. It asserts on two things:
 * the delegate's "what:detail" events, and the frames the gateway logged, read through Tags and
 * LastFrame. Each observer call is recorded on the main thread, so events and password_completion
 * are only touched there.
 */
#pragma once
// The login model headless against the real core and the independent test gateway: a recording
// observer and owner stand in for the login window and the session model.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/login/hvx_auth_model.h"
#include "core/runtime/hv_settings.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"

namespace hvtest {

// Every call of the observer, in order, as "what:detail" texts.
class RecordingDelegate : public HVXAuthModelDelegate {
 public:
  void onAuthModelBusy(HVXAuthModel&, bool busy, const std::optional<std::string>& reason,
                       const std::optional<std::string>&) override {
    // Gives "busy:1:reason" or "busy:0:" when there is no reason, so waiting on the prefix
    // "busy:0" waits for work to end.
    Add("busy:" + std::string(busy ? "1:" : "0:") + reason.value_or(""));
  }
  void onAuthModelUpdateBusyMessage(HVXAuthModel&, const std::string& text) override {
    Add("message:" + text);
  }
  void onAuthModelChangeToStage(HVXAuthModel&, int64_t stage) override {
    Add("stage:" + std::to_string(stage));
  }
  void onAuthModelChangeToFactor(HVXAuthModel&, uint64_t factor) override {
    Add("factor:" + std::to_string(factor));
  }
  void onAuthModelQrcode(HVXAuthModel&, const std::optional<std::string>& text,
                         uint64_t status) override {
    // Status comes first, and "-" marks an absent text, for example "qr:2:-".
    Add("qr:" + std::to_string(status) + ":" + text.value_or("-"));
  }
  void onAuthModelCodeCountdown(HVXAuthModel&, int64_t seconds) override {
    Add("countdown:" + std::to_string(seconds));
  }
  void onAuthModelAccomplished(HVXAuthModel&, bool) override { Add("accomplished"); }
  void onAuthModelOccurErrMsg(HVXAuthModel&, const std::string& text, int64_t code) override {
    Add("error:" + std::to_string(code) + ":" + text);
  }
  void onAuthModelInformativeText(HVXAuthModel&, const std::string& text) override {
    Add("info:" + text);
  }
  void onAuthModelPasswordTrack(HVXAuthModel&, std::shared_ptr<HVXAuthTrackItem>, int64_t code,
                                Completion completion) override {
    Add("password_track:" + std::to_string(code));
    // The completion is stored and not called here, so a test decides when, or whether, to answer
    // the password track.
    password_completion = completion;
  }
  bool respondsToAccountUnlookTrack() const override { return true; }
  void onAuthModelAccountUnlookTrack(HVXAuthModel&, std::shared_ptr<HVXAuthTrackItem>, int64_t code,
                                     const std::string& text, Completion) override {
    // This completion is dropped without ever being called.
    Add("unlock_track:" + std::to_string(code) + ":" + text);
  }

  void Add(const std::string& event) {
    // A call made off the main thread fails the test without stopping it, and the message names
    // the event.
    EXPECT_TRUE(HVDispatch::isMainThread()) << event;
    events.push_back(event);
  }
  bool Saw(const std::string& prefix) const {
    for (const auto& e : events) {
      // Because rfind starts at 0, only a match at the start counts, so the prefix "countdown:"
      // matches "countdown:59".
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    // The comparison adds 1 for each event that has the prefix and 0 for each that does not.
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<std::string> events;
  Completion password_completion;
};

class RecordingOwner : public HVXAuthModelOwner {
 public:
  void updateHostPort(const std::string& host, int64_t port) override {
    hosts.push_back(host + ":" + std::to_string(port));
  }
  void setUserDataUserinfo(std::shared_ptr<HVUserData> data,
                           std::shared_ptr<HVUserInfo> info) override {
    userdata = data;
    userinfo = info;
  }
  std::vector<std::string> hosts;
  std::shared_ptr<HVUserData> userdata;
  std::shared_ptr<HVUserInfo> userinfo;
};

// One password server, no QR code.
inline constexpr const char* kPortal =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}})";
// The tests send this reply as the final authentication answer and then wait for "accomplished".
inline constexpr const char* kLastFactor =
    R"({"result": 0, "json": {"UserID": 1001, "ThisUserName": "alice", "AuthNextFlag": 0}})";

class AuthModelIntegration : public hvtest::GatewayCoreTest {
 protected:
  void SetUp() override {
    GatewayCoreTest::SetUp();
    // The shared keychain stays in memory for each test and is reset to null in TearDown.
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    record_ = std::make_shared<HVXAuthRecord>();
    model_ = HVXAuthModel::create(record_);
    delegate_ = std::make_shared<RecordingDelegate>();
    owner_ = std::make_shared<RecordingOwner>();
    model_->setDelegate(delegate_);
    model_->setOwner(owner_);
  }
  void TearDown() override {
    model_->setDelegate(nullptr);
    // Detaching the delegate first keeps calls made during cleanup out of events.
    model_->cleanup();
    // Work the model left on the pool finishes before the core goes.
    RunUntil([&] { return !model_->isBusy(); }, 5000);
    model_.reset();
    // The 50 ms run lets any main-thread work still queued finish before the keychain and the core
    // are torn down.
    RunFor(50);
    HVKeychain::setShared(nullptr);
    GatewayCoreTest::TearDown();
  }
  void Script(const std::string& replies) {
    // Callers pass only comma-separated "tag": reply members, and they are wrapped here into the
    // script object.
    gateway_->SetScript("{\"replies\": {" + replies + "}}");
    gateway_->ResetSessions();
  }
  // Connects to the test gateway and waits for the authentication stage.
  void ConnectToStage1() {
    model_->connectHostPortRemember("127.0.0.1", Port(), true);
    // On timeout, the failure message lists every event the observer recorded.
    ASSERT_TRUE(RunUntil([&] { return delegate_->Saw("stage:1"); }, 20000)) << Events();
    // The wait for the model to go idle uses RunUntil's default timeout.
    ASSERT_TRUE(RunUntil([&] { return !model_->isBusy(); }));
  }
  // What the observer saw, for a failure's message.
  std::string Events() const {
    std::string out = "observer saw:";
    for (const auto& e : delegate_->events) out += "\n  " + e;
    return out;
  }
  std::vector<std::string> Tags() const {
    std::vector<std::string> tags;
    for (const HVJSON& frame : Frames()) tags.push_back(hv_json_get_str(frame, "tag"));
    return tags;
  }
  HVJSON LastFrame(const char* tag) const {
    HVJSON out;
    for (const HVJSON& frame : Frames()) {
      // Later frames overwrite earlier ones, so the last frame with that tag wins. If no frame has
      // the tag, out stays a default HVJSON.
      if (hv_json_get_str(frame, "tag") == tag) out = hv_json_get_obj(frame, "json");
    }
    return out;
  }

  std::shared_ptr<HVXAuthRecord> record_;
  std::shared_ptr<HVXAuthModel> model_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<RecordingOwner> owner_;
};

}  // namespace hvtest
