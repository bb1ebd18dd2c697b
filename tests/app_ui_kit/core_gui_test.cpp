// The real core and the test gateway on the GUI thread's queue: a gateway request's completion
// comes to the QApplication's thread, also while an alert waits for the user.
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QThread>

#include <optional>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_view_kit.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

using GatewayCoreGui = hvtest::QtGatewayCoreTest;

// The alert opens first, so the portal reply must arrive while a modal box runs. The completion
// must run exactly once, on the QApplication's thread, and leave the box open.
TEST_F(GatewayCoreGui, PortalReplyComesToTheGuiThreadWhileAnAlertIsOpen) {
  HVXViewKit::alertMessage("Waiting", "", [] {});
  QMessageBox* box = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (box = hvtest::OpenBox()) != nullptr; }));

  HVJSON param;
  std::string error;
  hv_json_parse(param, R"({"vpn_timeout_data": "5", "Lang": "en"})", error);
  ASSERT_TRUE(error.empty()) << error;
  std::optional<HVPortalBrokerMsgRsp> out;
  int calls = 0;
  bool on_gui_thread = false;
  HVPortalBroker::messageHostPortSniMsgidParamCompletion(
      "127.0.0.1", Port(), "gateway.test", "sac_get_portal", param,
      [&](const HVPortalBrokerMsgRsp& rsp) {
        on_gui_thread = QThread::currentThread() == qApp->thread();
        ++calls;
        out = rsp;
      });
  // The reply may take up to 15000 ms. The 20 ms run after it gives a second completion call the
  // chance to show up.
  ASSERT_TRUE(RunUntil([&] { return calls > 0; }, 15000));
  RunFor(20);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_gui_thread);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->errcode, 0);
  EXPECT_TRUE(out->data.is_object());
  // Frames() holds a single entry, so the request went out once.
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(hvtest::OpenBox(), box) << "the alert is still open";
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(RunUntil([&] { return hvtest::OpenBox() == nullptr; }));
}

}  // namespace
