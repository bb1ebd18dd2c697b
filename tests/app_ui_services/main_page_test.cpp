// The services page over the real session model (the core and the test gateway behind it):
// browsing folders, the filter, launching through the mask, the bookmark dialog and the list's
// delete button, the first launch once the tunnel is up, and the keyboard.
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/session/hvx_halvar.h"
#include "app/control/session/model/hvx_session_model.h"
#include "app/ui/services/hvx_main_page_vc.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_control_session/hvx_session_shell.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"
#include "tests/support/hv_scratch_home.h"
#include "tests/support/hv_test_process.h"

namespace {

// Builds a bookmark-style service through the HVServiceInfo factory and then overwrites its access
// field, which defaults to 0 so callers that don't care about it can leave it out.
std::shared_ptr<HVServiceInfo> Service(int64_t id, const char* name, const char* url,
                                       int64_t access = 0) {
  auto service = HVServiceInfo::bookmarkWithIdTitleUrl(id, name, url);
  service->access = access;
  return service;
}

// Keywords are the lowercased title, so the page's filter matches against them; GoOnline clears
// them on back entries so that no filter text can ever match a back entry.
std::shared_ptr<HVXTreeNode> Node(int64_t type, const char* title,
                                  std::shared_ptr<HVServiceInfo> data = nullptr) {
  auto node = std::make_shared<HVXTreeNode>();
  node->type = type;
  node->title = title;
  node->data = std::move(data);
  node->keywords = HVMiscKitApp::lowercaseString(title);
  return node;
}

// Each test gets a fresh in-memory keychain, a recording UI port and a new session model
// registered as the shared one; page_ is a raw pointer owned by the fixture and deleted first in
// TearDown.
class MainPageTest : public hvtest::QtGatewayCoreTest {
 protected:
  // The bookmark file lives in a folder of this process's own, apart from parallel runs.
  static void SetUpTestSuite() {
    // The function-local static runs UseScratchHome once per process, even though both
    // MainPageTest and MainPageGui call this SetUpTestSuite; the comma expression only exists to
    // give the static a value.
    static const bool scratch = (hvtest::UseScratchHome(), true);
    (void)scratch;
    QtGatewayCoreTest::SetUpTestSuite();
  }
  void SetUp() override {
    QtGatewayCoreTest::SetUp();
    // The keychain and UI port are installed before the session is created and registered, and
    // TearDown clears them only after the session is gone.
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    ui_ = std::make_shared<hvtest::ShellUIPort>();
    HVXUIPort::setShared(ui_);
    // Removing the stored bookmark file before the session exists means every test starts with no
    // bookmarks left over from an earlier test.
    std::remove(HVMiscKit::configPathFilename("bookmarks.plist").c_str());
    session_ = HVXSessionModel::create();
    HVXSessionModel::setSharedSessionForTesting(session_);
    session_->setTunnelForTesting(std::make_shared<hvtest::CountingTunnel>());
    session_->setTimerIntervalForTesting(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    // The page goes first, while the session it reads is still alive; deleting nullptr is harmless
    // for tests that never show a page.
    delete page_;
    std::atomic<bool> done{false};
    // logoutAndComplition is waited on only when it returns true; otherwise no completion is
    // expected and waiting would hang until RunUntil gives up.
    if (session_->logoutAndComplition([&] { done = true; })) RunUntil([&] { return done.load(); });
    session_->authModel()->cleanup();
    RunUntil([&] { return !session_->authModel()->isBusy(); });
    HVXSessionModel::setSharedSessionForTesting(nullptr);
    session_.reset();
    // Gives main-queue work queued by the logout and cleanup a chance to run before the bookmark
    // file is removed and the shared ports are cleared.
    RunFor(50);
    std::remove(HVMiscKit::configPathFilename("bookmarks.plist").c_str());
    HVXUIPort::setShared(nullptr);
    HVKeychain::setShared(nullptr);
    QtGatewayCoreTest::TearDown();
  }

  // Online with a web service and a proxy service; the root then holds folder A (folder B
  // with "Mail Server", a back entry), "İstanbul Server" and "Web", then the bookmark entries.
  void GoOnline() {
    // The VPN host and port point at the test gateway's own listener, so going online talks to
    // that gateway.
    auto data = std::make_shared<HVUserData>();
    data->uid = 3;
    data->vpn_host = "127.0.0.1";
    data->vpn_port = Port();
    data->username = "bob";
    data->ticket = "tk-session-0123456789";
    web_ = Service(21, "Web", "http://web.corp/");
    data->services = {web_};
    auto info = HVUserInfo::userinfoWithAuthSvr(nullptr);
    info->username = "alice";
    info->password = "pw-1";
    session_->setUserDataUserinfo(data, info);
    // An ASSERT inside a void helper returns only from the helper; the calling test keeps running,
    // so later expectations report the real failure.
    ASSERT_EQ(session_->state(), kHVXSessionOnline);
    auto root = session_->treeRoot();
    std::vector<std::shared_ptr<HVXTreeNode>> kept;
    // Non-service children, such as the bookmark entries, are set aside and re-appended after the
    // hand-built nodes, in their original order.
    for (const auto& child : root->children) {
      if (child->type != HVXTreeNode::kService) kept.push_back(child);
    }
    root->children.clear();
    a_ = Node(HVXTreeNode::kContainer, "A");
    b_ = Node(HVXTreeNode::kContainer, "B");
    b_->addChildNode(Node(HVXTreeNode::kService, "Mail Server",
                          Service(22, "Mail Server", "http://mail.corp/")));
    b_->addChildNode(Node(HVXTreeNode::kBackUpLevel, "back"));
    // With empty keywords the back entry never matches a filter; the filter test relies on this
    // when it expects the entry to be hidden inside B.
    b_->children.back()->keywords.clear();
    a_->addChildNode(b_);
    a_->addChildNode(Node(HVXTreeNode::kBackUpLevel, "back"));
    a_->children.back()->keywords.clear();
    root->addChildNode(a_);
    root->addChildNode(Node(HVXTreeNode::kService, "İstanbul Server",
                            Service(23, "İstanbul Server", "http://ist.corp/")));
    root->addChildNode(Node(HVXTreeNode::kService, "Web", web_));
    for (const auto& child : kept) root->addChildNode(child);
  }
  // Unpainted, the page leaves Qt's own drawing threads, which the thread checker cannot see
  // synchronise, out of its runs.
  void ShowPage(bool paint = true) {
    page_ = new HVXMainPageVC();
    // With paint false, updates are switched off before show, so the window is still exposed but
    // nothing draws into it.
    page_->setUpdatesEnabled(paint);
    page_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page_));
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& node : page_->layerNodes()) out.push_back(node->title);
    return out;
  }
  std::vector<int64_t> Types() const {
    std::vector<int64_t> out;
    for (const auto& node : page_->layerNodes()) out.push_back(node->type);
    return out;
  }
  // Row numbers follow positions in layerNodes, so the position of the first matching title
  // becomes the model row; an invalid index means not shown, which tests poll on to wait for rows
  // to appear or vanish.
  QModelIndex IndexOf(const char* title) const {
    for (size_t i = 0; i < page_->layerNodes().size(); ++i) {
      if (page_->layerNodes()[i]->title == title) {
        return page_->listModel()->index(static_cast<int>(i));
      }
    }
    return {};
  }
  void Click(const QModelIndex& index, QPoint offset = QPoint(-1, -1)) {
    QListView* list = page_->svcListView();
    const QRect r = list->visualRect(index);
    // (-1, -1) means the row's centre; any other offset is taken from the row's top-left, e.g.
    // (316, 21) on a 338×42 list row lands 22 px from the right edge and halfway down.
    const QPoint at = offset.x() < 0 ? r.center() : r.topLeft() + offset;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  }
  // Runs the main queue past everything queued so far.
  void Drain() {
    std::atomic<bool> done{false};
    HVDispatch::asyncMain([&] { done = true; });
    // If the marker never runs, RunUntil returns false and the assertion stops the helper, which
    // would otherwise report a drained queue falsely.
    ASSERT_TRUE(RunUntil([&] { return done.load(); }));
  }
  // The whole text is set at once rather than typed key by key, so each call produces a single
  // filter change.
  void Type(const QString& text) { page_->filterSearchField()->setText(text); }

  // Records what the page asked the UI to do, such as "open:<url>" entries; tests call Clear
  // before the action they check.
  std::shared_ptr<hvtest::ShellUIPort> ui_;
  std::shared_ptr<HVXSessionModel> session_;
  std::shared_ptr<HVServiceInfo> web_;
  // Kept so tests can compare folderNode against them and launch their back entries directly.
  std::shared_ptr<HVXTreeNode> a_, b_;
  HVXMainPageVC* page_ = nullptr;
};

TEST_F(MainPageTest, FoldersOpenAndGoBackToTheRoot) {
  GoOnline();
  ShowPage();
  // At the root the hand-built nodes come first, then the one kept non-service entry; the path
  // label is empty at the root and gains "/Title" for each folder opened.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"A", "İstanbul Server", "Web", "添加书签"}));
  EXPECT_EQ(page_->nodePathLabel()->text(), QString());
  Click(IndexOf("A"));
  EXPECT_EQ(page_->folderNode(), a_);
  EXPECT_EQ(page_->nodePathLabel()->text(), QStringLiteral("/A"));
  Click(IndexOf("B"));
  EXPECT_EQ(page_->nodePathLabel()->text(), QStringLiteral("/A/B"));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Mail Server", "back"}));
  // Launching a folder's back entry moves one level up: from B to A, then from A to the root.
  page_->launchAppNode(b_->children.back());
  EXPECT_EQ(page_->folderNode(), a_);
  page_->launchAppNode(a_->children.back());
  EXPECT_EQ(page_->folderNode(), session_->treeRoot());
  EXPECT_EQ(page_->nodePathLabel()->text(), QString());
  // A back entry while the root is shown (a flattened tree) shows the root again.
  page_->launchAppNode(Node(HVXTreeNode::kBackUpLevel, "back"));
  EXPECT_EQ(page_->folderNode(), session_->treeRoot());
  EXPECT_EQ(page_->listModel()->rowCount(), 4);
}

TEST_F(MainPageTest, FilterTrimsLowerCasesAndLooksAtTheFolderOnly) {
  GoOnline();
  ShowPage();
  int resets = 0;
  // Counts model resets so the test can show that repeating an equal filter causes no reload.
  QObject::connect(page_->listModel(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  struct Case {
    const char* typed;
    const char* filter;
    std::vector<std::string> shown;
  } cases[] = {
      {"  SERVER \n", "server", {"İstanbul Server"}},
      {"İSTANBUL", "i̇stanbul", {"İstanbul Server"}},
      {"we", "we", {"Web"}},
      {"mail", "mail", {}},  // only inside B: the filter never looks deeper
      {"", "", {"A", "İstanbul Server", "Web", "添加书签"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Type(QString::fromUtf8(c.typed));
    EXPECT_EQ(page_->filterText().value_or(QString()), QString::fromUtf8(c.filter));
    EXPECT_EQ(Titles(), c.shown);
  }
  Type(QStringLiteral(" ABC "));
  // The trimmed, lowercased filter is shown in the path label inside [* *] after the current
  // folder's path.
  EXPECT_EQ(page_->nodePathLabel()->text(), QStringLiteral("/[*abc*]"));
  const int before = resets;
  // "abc" gives the same filter as " ABC " after trimming and lowercasing, so the model must not
  // reset again.
  Type(QStringLiteral("abc"));
  EXPECT_EQ(resets, before) << "the same filter again reloads nothing";
  // In a sub-folder the filter hides the back entry; clearing it brings the entry back.
  Type(QString());
  // Launching a folder node opens it directly, so the filter now applies to B's children.
  page_->launchAppNode(b_);
  Type(QStringLiteral("Server"));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Mail Server"}));
  EXPECT_EQ(page_->nodePathLabel()->text(), QStringLiteral("/A/B/[*server*]"));
  Type(QString());
  EXPECT_EQ(Types(), (std::vector<int64_t>{HVXTreeNode::kService, HVXTreeNode::kBackUpLevel}));
}

TEST_F(MainPageTest, OfflineTheListIsEmptyAndThePathShowsOnlyTheFilter) {
  // Without GoOnline the session stays offline; the node added here matches "abc", yet the list
  // must stay empty while the path label still shows the filter.
  session_->treeRoot()->addChildNode(Node(HVXTreeNode::kService, "abc"));
  ShowPage();
  Type(QStringLiteral("ABC"));
  EXPECT_TRUE(page_->layerNodes().empty());
  EXPECT_EQ(page_->nodePathLabel()->text(), QStringLiteral("/[*abc*]"));
  EXPECT_TRUE(page_->maskView()->isVisibleTo(page_));
}

TEST_F(MainPageTest, TheMaskLiftsExactlyWithTheTunnelAndClicksGoThroughIt) {
  GoOnline();
  ShowPage();
  QWidget* mask = page_->maskView();
  EXPECT_TRUE(mask->isVisibleTo(page_));
  // The test expects the mask along the page's bottom edge, 360 wide and 482 tall.
  EXPECT_EQ(mask->geometry(), QRect(0, HVXMainPageVC::kPageHeight - 482, 360, 482));
  // A proxy service launches through the mask, without the tunnel.
  ui_->Clear();
  // The service click goes through the visible mask and opens the URL although no tunnel is up.
  Click(IndexOf("Web"));
  EXPECT_EQ(ui_->Events(), (std::vector<std::string>{"open:http://web.corp/"}));
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(true));
  ASSERT_TRUE(RunUntil([&] { return !mask->isVisibleTo(page_); }));
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(false));
  ASSERT_TRUE(RunUntil([&] { return mask->isVisibleTo(page_); }));
  // A page off screen observes nothing.
  page_->hide();
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(true));
  RunFor(20);
  EXPECT_TRUE(mask->isVisibleTo(page_));
}

TEST_F(MainPageTest, TunnelNoticesFromTwoThreadsLaunchTheFirstServiceOnce) {
  GoOnline();
  ShowPage(false);
  std::atomic<int> launches{0};
  // This hook stands in for the real first launch and records the window it receives, which must
  // be the page's top-level window.
  page_->firstLaunchForTesting = [&](void* window) {
    EXPECT_EQ(window, static_cast<void*>(page_->window()));
    ++launches;
  };
  // The login leaves the first launch pending: the tunnel's coming up takes it.
  ASSERT_EQ(session_->launchOnceWhenLogin(), 1u);
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(true));
  ASSERT_EQ(session_->state(), kHVXSessionOnline | kHVXSessionTunnel);
  ASSERT_TRUE(RunUntil([&] { return launches.load() == 1; }));
  for (int round = 0; round < 20; ++round) {
    // Each round re-arms one pending launch and then has two threads post the same tunnel notice
    // at once, so only one of them may take it.
    session_->setLaunchOnceWhenLogin(1);
    std::atomic<bool> go{false};
    auto post = [&] {
      while (!go.load()) std::this_thread::yield();
      HVXViewKit::notifyName(kHVXNotifyTopicSession, HVJSON(kHVXNotifySessionObjectTunnel));
    };
    std::thread one(post);
    std::thread two(post);
    go = true;
    one.join();
    two.join();
    // The pending count must already be zero when both posts have returned, whichever thread took
    // it; the launches themselves arrive later on the main queue.
    EXPECT_EQ(session_->launchOnceWhenLogin(), 0u);
  }
  // One launch from login plus one per round makes 21; the 400 ms wait afterwards catches any late
  // duplicate that would push the count above 21.
  ASSERT_TRUE(RunUntil([&] { return launches.load() >= 21; }));
  std::atomic<bool> later{false};
  HVDispatch::main()->postAfter(std::chrono::milliseconds(400), [&] { later = true; });
  ASSERT_TRUE(RunUntil([&] { return later.load(); }));
  EXPECT_EQ(launches.load(), 21);
}

TEST_F(MainPageTest, TheBookmarkDialogAddsOnlyAUsableAddress) {
  GoOnline();
  ShowPage();
  hvtest::ScopedRecordingPresenter recorder;
  struct Case {
    const char* title;
    const char* address;
    // For each dialog entry, the cases give whether it is stored and under what address, or the
    // message expected when it is refused.
    bool add;            // else cancel
    const char* stored;  // the stored address, or none
    const char* toast;   // the alert's text, or none
  } cases[] = {
      {"Intranet", "intranet/page", true, "http://intranet/page", nullptr},
      {"Files", "ftp://host", true, "ftp://host", nullptr},
      {"Scheme only", "http://", true, nullptr, "请输入正确的访问地址"},
      {"Spaces", "a b.corp", true, nullptr, "请输入正确的访问地址"},
      {"", "http://x.corp", true, nullptr, "请输入标题"},
      {"Cancelled", "c.corp", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const size_t marks = session_->bookmarks().size();
    // Toasts and alerts are gathered together under the presenter's lock, so a case passes whether
    // the refusal message is shown as a toast or as an alert.
    auto said = [&] {
      std::lock_guard<std::mutex> lock(recorder.presenter->mu);
      std::vector<QString> out;
      for (const auto& t : recorder.presenter->toasts) out.push_back(t.text);
      for (const auto& a : recorder.presenter->alerts) out.push_back(a.request.message);
      return out;
    };
    const size_t before = said().size();
    HVXBookmarkDialog* dialog = page_->addBookmark();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    dialog->titleField()->setText(QString::fromUtf8(c.title));
    dialog->addressField()->setText(QString::fromUtf8(c.address));
    // Accepted addresses are stored synchronously on click, which is why the bookmark count is
    // checked straight after it.
    QTest::mouseClick(c.add ? dialog->addButton() : dialog->cancelButton(), Qt::LeftButton);
    if (c.stored != nullptr) {
      ASSERT_EQ(session_->bookmarks().size(), marks + 1);
      EXPECT_EQ(session_->bookmarks().back()->url().value_or(""), c.stored);
      EXPECT_EQ(session_->bookmarks().back()->name.value_or(""), c.title);
      // The new row appears only after the list reloads, so the test polls for it.
      ASSERT_TRUE(RunUntil([&] { return IndexOf(c.title).isValid(); }));
    } else {
      EXPECT_EQ(session_->bookmarks().size(), marks);
    }
    // Refusal messages may still be queued on the main queue, so it is drained before counting
    // them.
    Drain();
    const std::vector<QString> messages = said();
    if (c.toast != nullptr) {
      ASSERT_EQ(messages.size(), before + 1);
      EXPECT_EQ(messages.back(), QString::fromUtf8(c.toast));
    } else {
      EXPECT_EQ(messages.size(), before);
    }
  }
  std::string out;
  // Reads the stored plist with Python's plistlib and prints it as JSON; it needs python3 on the
  // PATH and must exit with status 0.
  ASSERT_EQ(hvtest::Run({"python3", "-c",
                         "import json, plistlib, sys\n"
                         "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
                         HVMiscKit::configPathFilename("bookmarks.plist")},
                        &out),
            0);
  // Only the two accepted cases reach the file, in the order they were added, each with title and
  // url keys.
  EXPECT_EQ(HVJSON::parse(out), HVJSON::parse(R"([{"title": "Intranet", "url":
      "http://intranet/page"}, {"title": "Files", "url": "ftp://host"}])"));
}

TEST_F(MainPageTest, BookmarksAreDeletedFromTheListStyleOnly) {
  // The bookmark is added before going online and updateRootNode rebuilds the root, so GoOnline's
  // kept entries include it.
  session_->addBookmarkTitleUrl("Wiki", "http://wiki.corp");
  GoOnline();
  session_->updateRootNode();
  ShowPage();
  ASSERT_TRUE(IndexOf("Wiki").isValid());
  // The button's place in the row: right edge, vertically centred.
  const QSize grid_size = page_->svcListView()->visualRect(IndexOf("Wiki")).size();
  ui_->Clear();
  // 20 px right of the row's centre and 12 px down is where a delete button would sit; in the grid
  // style nothing is deleted.
  Click(IndexOf("Wiki"), QPoint(grid_size.width() / 2 + 20, 12));
  RunFor(20);
  EXPECT_EQ(session_->bookmarks().size(), 1u) << "the grid shows no delete button";
  page_->setViewStyle(1);
  ASSERT_EQ(page_->svcListView()->visualRect(IndexOf("Wiki")).size(), QSize(338, 42));
  ui_->Clear();
  // In the list style a row is 338×42, so (316, 21) hits the delete button 22 px from the right
  // edge, halfway down.
  Click(IndexOf("Wiki"), QPoint(338 - 22, 21));
  EXPECT_TRUE(session_->bookmarks().empty());
  EXPECT_TRUE(ui_->Events().empty()) << "the delete button launches nothing";
  ASSERT_TRUE(RunUntil([&] { return !IndexOf("Wiki").isValid(); }));
  // Elsewhere in the row the bookmark launches.
  session_->addBookmarkTitleUrl("Docs", "http://docs.corp");
  // Adding the bookmark alone does not refresh the list; the bookmark notice makes the page reload
  // so that Docs appears.
  HVXViewKit::notifyName(kHVXNotifyTopicBookmark);
  ASSERT_TRUE(RunUntil([&] { return IndexOf("Docs").isValid(); }));
  Click(IndexOf("Docs"), QPoint(100, 21));
  EXPECT_EQ(ui_->Events(), (std::vector<std::string>{"open:http://docs.corp"}));
}

TEST_F(MainPageTest, KeyboardMovesInTheListAndReturnLaunches) {
  GoOnline();
  ShowPage();
  page_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page_));
  QListView* list = page_->svcListView();
  list->setFocus();
  list->setCurrentIndex(IndexOf("A"));
  // In the grid the root's first three entries share a row, so two Right presses go from A past
  // İstanbul Server to Web.
  QTest::keyClick(list, Qt::Key_Right);
  QTest::keyClick(list, Qt::Key_Right);
  EXPECT_EQ(list->currentIndex(), IndexOf("Web"));
  ui_->Clear();
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(ui_->Events(), (std::vector<std::string>{"open:http://web.corp/"}));
  // Tab runs from the style's checked segment to the filter and the list.
  page_->viewStyleSegment()->button(0)->setFocus();
  std::vector<QWidget*> order;
  // Starting at the first segment button, two Tab presses must move focus to the filter field and
  // then to the list.
  for (int i = 0; i < 2; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(order, (std::vector<QWidget*>{page_->filterSearchField(), list}));
  // In the list style Down moves a row.
  page_->setViewStyle(1);
  list->setFocus();
  list->setCurrentIndex(IndexOf("A"));
  // In the list style each entry has its own row, so Down moves from A to the next entry.
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->currentIndex(), IndexOf("İstanbul Server"));
}

TEST_F(MainPageTest, ViewStyleSizesTheItemsAndTextsComeFromTheirKeys) {
  // The marker table makes each text key produce a recognisable marker, so the dialog's texts can
  // be checked by key rather than by language.
  hvtest::ScopedMarkerTable markers({"BM_ADD", "ADD", "CANCEL", "TITLE", "BM_ADDR"});
  GoOnline();
  ShowPage();
  QListView* list = page_->svcListView();
  // Grid items are expected to be 110×118 and list rows 338×42; switching through the segment
  // button must change both the view style and the item size.
  EXPECT_EQ(list->visualRect(IndexOf("Web")).size(), QSize(110, 118));
  page_->viewStyleSegment()->button(1)->click();
  EXPECT_EQ(page_->viewStyle(), 1);
  EXPECT_EQ(list->visualRect(IndexOf("Web")).size(), QSize(338, 42));
  HVXBookmarkDialog* dialog = page_->addBookmark();
  const QStringList texts = hvtest::CollectTexts(dialog);
  for (const char* key : {"BM_ADD", "ADD", "CANCEL", "TITLE", "BM_ADDR"}) {
    EXPECT_TRUE(texts.contains(hvtest::Marker(key))) << key;
  }
  EXPECT_EQ(dialog->titleField()->size(), QSize(360, 27));
  EXPECT_EQ(dialog->addressField()->size(), QSize(360, 27));
  dialog->cancelButton()->click();
}

TEST_F(MainPageTest, TheBookmarkDialogOpensOnThePageAndWhollyOnTheScreen) {
  GoOnline();
  ShowPage();
  const QRect area = page_->screen()->availableGeometry();
  // Two page positions, the available area's top-left corner and 200 by 60 inside it, test the
  // clamp to the screen edge and the centring on the page.
  for (const QPoint at : {area.topLeft(), area.topLeft() + QPoint(200, 60)}) {
    page_->move(at);
    ASSERT_TRUE(RunUntil([&] { return page_->pos() == at; }));
    HVXBookmarkDialog* dialog = page_->addBookmark();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    const QRect frame = dialog->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << frame.x() << ", " << frame.y();
    // Centred on the page where the screen leaves room; its top 480 above the page's bottom.
    const QRect page = page_->frameGeometry();
    // The dialog is centred on the page but never left of the area, e.g. a page at x 0 that is 360
    // wide with a 400-wide dialog gives -20, which is clamped to the area's left edge.
    EXPECT_EQ(frame.x(), std::max(area.left(), page.x() + (page.width() - frame.width()) / 2));
    // The dialog's top is 480 px above the page's bottom, or at the page's top when the page is
    // shorter than 480.
    EXPECT_EQ(frame.y(), page_->mapToGlobal(QPoint(0, std::max(0, page_->height() - 480))).y());
    dialog->cancelButton()->click();
  }
}

// On a real X server too: the page's looks in each state, saved for the screenshot run.
class MainPageGui : public MainPageTest {};

// The separate suite name lets GUI runs be selected on their own, while sharing the fixture and
// its one-time scratch home.
TEST_F(MainPageGui, GridListMaskFilterAndDialog) {
  session_->addBookmarkTitleUrl("Wiki", "http://wiki.corp");
  GoOnline();
  session_->updateRootNode();
  ShowPage();
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(true));
  ASSERT_TRUE(RunUntil([&] { return !page_->maskView()->isVisibleTo(page_); }));
  hvtest::SaveShot(page_, "main_page_grid");
  page_->setViewStyle(1);
  hvtest::SaveShot(page_, "main_page_list");
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(false));
  ASSERT_TRUE(RunUntil([&] { return page_->maskView()->isVisibleTo(page_); }));
  hvtest::SaveShot(page_, "main_page_masked");
  page_->setViewStyle(0);
  Type(QStringLiteral("Server"));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"İstanbul Server"}));
  hvtest::SaveShot(page_, "main_page_filter");
  // The painted name carries the red mark on "Server".
  const HVXAttributedText name = page_->itemDelegate()->nameText(*page_->layerNodes().front());
  ASSERT_EQ(name.formats.size(), 2);
  EXPECT_EQ(name.formats[1].start, 9);
  HVXBookmarkDialog* dialog = page_->addBookmark();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  dialog->titleField()->setText(QStringLiteral("Intranet"));
  hvtest::SaveShot(dialog, "main_page_bookmark_dialog");
  dialog->cancelButton()->click();
}

// The keyword is searched for in lowercased text, but the mark's start and length must refer to
// the original title, e.g. "İİx" lowercases to five code units with x at 4, yet the mark must
// start at 2.
TEST(MainPageItems, KeywordMarkLiesOnTheShownText) {
  struct Case {
    const char* title;
    const char* keyword;
    int start;  // -1: no mark
    int length;
  } cases[] = {
      {"Mail Server", "server", 5, 6},
      {"Mail Server", "ftp", -1, 0},
      {"İstanbul Server", "server", 9, 6},
      {"İİx", "x", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    HVXKeywordFormatter formatter;
    formatter.setKeyword(HVXKeywordFormatter::lowercaseKeyword(QString::fromUtf8(c.keyword)));
    const HVXAttributedText text =
        formatter.attributedStringForObjectValue(QString::fromUtf8(c.title), QTextCharFormat());
    if (c.start < 0) {
      // With no match only one format is produced, so a second format is present only when there
      // is a mark.
      EXPECT_EQ(text.formats.size(), 1);
      continue;
    }
    ASSERT_EQ(text.formats.size(), 2);
    EXPECT_EQ(text.formats[1].start, c.start);
    EXPECT_EQ(text.formats[1].length, c.length);
    // The mark is the second format, and its foreground colour must be red.
    EXPECT_EQ(text.formats[1].format.foreground().color(), QColor(Qt::red));
  }
}

TEST(MainPageItems, BookmarkAddressNeedsSchemeAndHost) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"intranet/page", "http://intranet/page"},
      {"ftp://host", "ftp://host"},
      {"https://a.corp:8443/x", "https://a.corp:8443/x"},
      {"http://", nullptr},
      {"", nullptr},
      {"a b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto got = hvx_bookmark_address(QString::fromUtf8(c.typed));
    if (c.stored == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_EQ(got.value_or(QString()), QString::fromUtf8(c.stored));
    }
  }
}

}  // namespace
