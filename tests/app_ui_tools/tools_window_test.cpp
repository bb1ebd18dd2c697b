// The tools window: the services tab only while online (refreshed on the session's notices),
// the service texts, and the keyboard's tab switching.
#include <QTest>

#include <gtest/gtest.h>

#include "app/control/session/model/hvx_session_model.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/tools/hvx_tools_main_vc.h"
#include "client/kits/hv_notification_center.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_ui_tools/netinfo_fixture.h"
#include "tests/support/hv_gui_kit.h"

namespace {

// Builds a service with the given name and access type and a fixed origin; the three origin values
// show up as the last three lines of the detail text.
std::shared_ptr<HVServiceInfo> Service(const char* name, int64_t access) {
  auto service = std::make_shared<HVServiceInfo>();
  service->name = name;
  service->access = access;
  service->setOrigServerNameOrigServeripOrigTypeport("intra.example", "10.1.2.3", "tcp:80-81");
  return service;
}

class ToolsWindowGui : public hvtest::NetinfoTestBase {
 protected:
  void SetUp() override {
    NetinfoTestBase::SetUp();
    // The pane's sites stay on loopback; no IP-information service is asked.
    HVSettings::SetString(kHVSettingNetinfoSites, "http://127.0.0.1:1/");
  }
  void TearDown() override {
    // Releasing the shared window means each test builds its own.
    HVXToolsMainVC::releaseSharedWindow();
    NetinfoTestBase::TearDown();
  }
};

TEST(ToolsServiceItem, DetailTextNamesTheAccessType) {
  struct Case {
    int64_t access;
    const char* type;
  } cases[] = {{0, "Proxy"}, {1, "NC"}, {7, "其他"}, {-1, "其他"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    // The name "Mail %@" checks that the name is inserted as it is, and that its %@ is not filled
    // in.
    EXPECT_EQ(HVXToolsServiceItem::detailTextForService(*Service("Mail %@", c.access)),
              QStringLiteral("应用名称:  Mail %@\n应用类型:  %1\n配置地址:  intra.example\n"
                             "解析地址:  10.1.2.3\n应用端口:  tcp:80-81")
                  .arg(QString::fromUtf8(c.type)));
  }
  HVXToolsServiceItem item;
  auto mail = Service("Mail", 0);
  item.setItemData(mail);
  item.setDetailText(QStringLiteral("kept"));
  // Setting the same service again leaves a changed detail text alone; only a different service
  // rebuilds the text.
  item.setItemData(mail);
  EXPECT_EQ(item.detailText(), QStringLiteral("kept")) << "the same service again does nothing";
  item.setItemData(Service("Web", 1));
  EXPECT_TRUE(item.detailText().contains(QStringLiteral("Web")));
}

TEST_F(ToolsWindowGui, TheServicesTabIsForOnlineUsersOnly) {
  HVXToolsMainVC* window = HVXToolsMainVC::showWindowTab(1);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, HVXToolsMainVC::sharedWindow());
  EXPECT_EQ(window->objectName(), QStringLiteral("window_tools"));
  EXPECT_EQ(window->size(), QSize(480, 640));
  // While offline, a request for tab 1 opens tab 0, and tab 1 stays disabled.
  EXPECT_EQ(window->currentIndex(), 0) << "offline, tab 1 is refused";
  EXPECT_FALSE(window->isTabEnabled(1));
  hvtest::SaveShot(window, "tools_window_network");

  // A session notice enables it; the window then opens on it.
  session_->is_online = true;
  session_->service_list = {Service("Mail", 0), Service("Net", 1)};
  // notify makes the window reread is_online and the service list, which enables tab 1.
  session_->notify();
  EXPECT_TRUE(window->isTabEnabled(1));
  HVXToolsMainVC::closeWindow();
  EXPECT_FALSE(window->isVisible());
  // closeWindow only hides the window, so showWindowTab hands back the same instance.
  EXPECT_EQ(HVXToolsMainVC::showWindowTab(1), window) << "closing keeps the window";
  EXPECT_EQ(window->currentIndex(), 1);
  QListView* list = window->servicesVC()->svcListView();
  ASSERT_EQ(list->model()->rowCount(), 2);
  EXPECT_TRUE(
      list->model()->index(1, 0).data().toString().contains(QStringLiteral("应用类型:  NC")));
  // Each row asks for 480 by 120.
  EXPECT_EQ(list->model()->index(0, 0).data(Qt::SizeHintRole).toSize(), QSize(480, 120));
  hvtest::SaveShot(window, "tools_window_services");

  // Logged out: the tab goes back to the pane and the list empties.
  session_->is_online = false;
  // Going offline moves the window back to tab 0 and empties the service list.
  session_->notify();
  EXPECT_EQ(window->currentIndex(), 0);
  EXPECT_FALSE(window->shouldSelectTab(1));
  EXPECT_EQ(window->servicesVC()->numberOfItemsInSection(0), 0);
}

TEST_F(ToolsWindowGui, OnlineWithoutServicesTheListIsEmpty) {
  session_->is_online = true;
  // Online before the window exists, it opens directly on tab 1 even with no services.
  HVXToolsMainVC* window = HVXToolsMainVC::showWindowTab(1);
  EXPECT_EQ(window->currentIndex(), 1);
  EXPECT_EQ(window->servicesVC()->svcListView()->model()->rowCount(), 0);
}

TEST_F(ToolsWindowGui, CtrlTabSwitchesTabsWhileOnline) {
  struct Case {
    const char* what;
    bool online;
    int after;
  } cases[] = {{"offline: stays on the pane", false, 0}, {"online", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_->is_online = c.online;
    HVXToolsMainVC* window = HVXToolsMainVC::showWindowTab(0);
    window->activateWindow();
    window->networkVC()->taskTableView()->setFocus();
    // Ctrl+Tab is sent to the pane's table, which has the focus; offline, the disabled tab 1
    // cannot be reached.
    QTest::keyClick(window->networkVC()->taskTableView(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window->currentIndex(), c.after);
    // Releasing the window in each case makes the next case build a new one under its own online
    // state.
    HVXToolsMainVC::releaseSharedWindow();
  }
}

TEST_F(ToolsWindowGui, ASessionNoticeQueuedBeforeTheWindowGoesFindsNoWindow) {
  // The program's own session view over a session model of this test: its notices reach the
  // window through the main queue.
  HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
  // A fresh session model is shared as the one the window follows.
  auto session = HVXSessionModel::create();
  HVXSessionModel::setSharedSessionForTesting(session);
  HVXToolsSession::setShared(HVXToolsSession::sessionModel());
  HVXToolsMainVC* window = HVXToolsMainVC::showWindowTab(0);
  ASSERT_NE(window, nullptr);
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicSession,
                                             HVJSON(kHVXNotifySessionObjectStatus));
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(false));
  // The program's quit: the window goes while both notices wait on the queue.
  HVXToolsMainVC::releaseSharedWindow();
  // Running the loop delivers both queued notices after the window has gone; they must find no
  // window and do nothing.
  RunFor(50);
  // A new window still follows the notices.
  window = HVXToolsMainVC::showWindowTab(0);
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicSession,
                                             HVJSON(kHVXNotifySessionObjectOnline));
  RunFor(50);
  // The new window receives the online notice, yet tab 1 stays disabled, so the notice alone does
  // not make the user count as online.
  EXPECT_FALSE(window->isTabEnabled(1));
  HVXToolsMainVC::releaseSharedWindow();
  // Restores the fixture's session and clears the shared objects that this test set.
  HVXToolsSession::setShared(session_);
  HVXSessionModel::setSharedSessionForTesting(nullptr);
  session.reset();
  HVKeychain::setShared(nullptr);
}

TEST_F(ToolsWindowGui, MadeByItsIdentifierAndTitledFromTheTables) {
  // The window has to be registered before the storyboard can create it from the "window_tools"
  // identifier.
  HVXToolsMainVC::registerWindow();
  std::unique_ptr<QWidget> made(
      HVXStoryboard::instantiateController(QStringLiteral("window_tools")));
  ASSERT_NE(dynamic_cast<HVXToolsMainVC*>(made.get()), nullptr);
  // While the marker table is in place, each text shows its table key, which proves where each
  // title and the detail format come from.
  hvtest::ScopedMarkerTable table({"TOOLS_TAB_NETWORK", "TOOLS_TAB_SERVICES", "TOOL_SVCAPP_FMT"});
  HVXToolsMainVC window;
  EXPECT_EQ(window.tabText(0), hvtest::Marker("TOOLS_TAB_NETWORK"));
  EXPECT_EQ(window.tabText(1), hvtest::Marker("TOOLS_TAB_SERVICES"));
  EXPECT_EQ(HVXToolsServiceItem::detailTextForService(HVServiceInfo()),
            hvtest::Marker("TOOL_SVCAPP_FMT"));
}

}  // namespace
