/*
 * Builds the process-wide tools window: a tab widget holding the diagnostics pane and the services
 * list, with tab 1 enabled only while the tools session reports a user online. sharedWindow makes
 * the window on first use, first through the storyboard factory that registerWindow installs and
 * otherwise directly. It keeps the window in a file-static pointer that the destructor clears, and
 * deletes it when the application is about to quit. Session notices, the window's showEvent and
 * showWindowTab all call refreshTabs, so the enabled state follows the session. The services tab
 * reads its rows from the session through a list model and caches one item per row for its detail
 * text.
 */
#include "app/ui/tools/hvx_tools_main_vc.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTabBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/tools/hvx_tools_session.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Returned by reference so that sharedWindow, the destructor and releaseSharedWindow all read and
// write the same static pointer.
HVXToolsMainVC*& Shared() {
  static HVXToolsMainVC* window = nullptr;
  return window;
}

// An absent string shows as empty text.
QString Text(const std::optional<std::string>& text) {
  return QString::fromStdString(text.value_or(""));
}

}  // namespace

QString HVXToolsServiceItem::typeText(int64_t access) {
  if (access == 0) return QStringLiteral("Proxy");
  if (access == 1) return QStringLiteral("NC");
  return HVXText::text("TOOL_SVC_OTHER", QStringLiteral("其他"));
}

QString HVXToolsServiceItem::detailTextForService(const HVServiceInfo& service) {
  QString text = HVXText::text(
      "TOOL_SVCAPP_FMT",
      QStringLiteral("应用名称:  %@\n应用类型:  %@\n配置地址:  %@\n解析地址:  %@\n应用端口:  %@"));
  const QString args[] = {Text(service.name), typeText(service.access),
                          Text(service.orig_servername()), Text(service.orig_serverip()),
                          Text(service.orig_typeport())};
  // Filled one "%@" at a time from the left, so that "%@" inside a value stays as it is.
  qsizetype from = 0;
  // If the translated template holds fewer than five "%@", the loop stops at the first miss and
  // the remaining values are left out. Any extra "%@" stays in the text as it is.
  for (const QString& arg : args) {
    const qsizetype at = text.indexOf(QStringLiteral("%@"), from);
    if (at < 0) break;
    text.replace(at, 2, arg);
    from = at + arg.size();
  }
  return text;
}

// The comparison is by pointer, so only the same shared_ptr keeps the cached text. A different
// pointer, even to equal data, rebuilds it, and null clears it.
void HVXToolsServiceItem::setItemData(const std::shared_ptr<HVServiceInfo>& service) {
  if (service == item_data_) return;
  item_data_ = service;
  detail_text_ = service ? detailTextForService(*service) : QString();
}

// The services list asks its tab for rows and items.
class HVXToolsServicesModel : public QAbstractListModel {
 public:
  explicit HVXToolsServicesModel(HVXToolsServicesVC* tab) : QAbstractListModel(tab), tab_(tab) {}
  int rowCount(const QModelIndex& parent) const override {
    // The list is flat: only the invisible root has rows.
    return parent.isValid() ? 0 : tab_->numberOfItemsInSection(0);
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
      return tab_->itemForRepresentedObjectAtIndex(index.row()).detailText();
    }
    // A fixed size matches the view's uniform item sizes, so the view can lay out rows without
    // asking each one.
    if (role == Qt::SizeHintRole) return QSize(480, 120);
    if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
  }
  // The rows live in the session, not in the model, so a reset makes the view ask for the count
  // and every row again.
  void reload() {
    beginResetModel();
    endResetModel();
  }

 private:
  HVXToolsServicesVC* tab_;
};

HVXToolsServicesVC::HVXToolsServicesVC(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HVXToolsServicesVC"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 1, 0, 1);
  svc_list_view_ = new QListView(this);
  svc_list_view_->setObjectName(QStringLiteral("svcListView"));
  layout->addWidget(svc_list_view_);
  // Runs only after the list view exists, because viewDidLoad configures it and attaches the
  // model.
  viewDidLoad();
}

void HVXToolsServicesVC::viewDidLoad() {
  svc_list_view_->setViewMode(QListView::ListMode);
  svc_list_view_->setUniformItemSizes(true);
  svc_list_view_->setSpacing(2);
  svc_list_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  svc_list_view_->setTabKeyNavigation(false);
  svc_list_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  model_ = new HVXToolsServicesModel(this);
  svc_list_view_->setModel(model_);
}

void HVXToolsServicesVC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window restored by the window system shows its pages again without coming on screen anew.
  if (event->spontaneous()) return;
  viewWillAppear();
}

void HVXToolsServicesVC::viewWillAppear() {
  // Dropping the cached items makes each row rebuild its detail text from the session's current
  // services on the next data call.
  items_.clear();
  model_->reload();
}

int HVXToolsServicesVC::numberOfItemsInSection(int) const {
  auto session = HVXToolsSession::shared();
  // Offline there are zero rows, so the view never asks for an item.
  return session->online() ? static_cast<int>(session->services().size()) : 0;
}

// The services are fetched again on every call, and items_ only grows to match them. An index
// outside the current list answers a shared empty item instead of reading past the vector.
const HVXToolsServiceItem& HVXToolsServicesVC::itemForRepresentedObjectAtIndex(int index) {
  const auto services = HVXToolsSession::shared()->services();
  if (items_.size() < services.size()) items_.resize(services.size());
  static const HVXToolsServiceItem kEmpty;
  if (index < 0 || static_cast<size_t>(index) >= services.size()) return kEmpty;
  HVXToolsServiceItem& item = items_[static_cast<size_t>(index)];
  item.setItemData(services[static_cast<size_t>(index)]);
  return item;
}

HVXToolsMainVC::HVXToolsMainVC(QWidget* parent) : QTabWidget(parent) {
  setObjectName(QStringLiteral("window_tools"));
  setWindowTitle(HVXTheme::appTitle());
  network_vc_ = new HVXToolsNetworkVC(this);
  services_vc_ = new HVXToolsServicesVC(this);
  addTab(network_vc_, HVXText::text("TOOLS_TAB_NETWORK", QStringLiteral("网络信息")));
  addTab(services_vc_, HVXText::text("TOOLS_TAB_SERVICES", QStringLiteral("应用列表")));
  resize(480, 640);
  // A notice already queued on the main queue may run after the window went.
  QPointer<HVXToolsMainVC> self(this);
  session_notice_ = HVXToolsSession::shared()->observe([self] {
    if (self) self->refreshTabs();
  });
  // Sets the tab state before any session notice has arrived.
  refreshTabs();
}

HVXToolsMainVC::~HVXToolsMainVC() {
  // The pointer is cleared only when this is the shared window, so another instance made by the
  // registered factory leaves it alone.
  if (Shared() == this) Shared() = nullptr;
}

HVXToolsMainVC* HVXToolsMainVC::sharedWindow() {
  if (Shared() == nullptr) {
    QWidget* made = HVXStoryboard::instantiateController(QStringLiteral("window_tools"));
    // The storyboard may return a widget of another type or none. dynamic_cast then gives null,
    // that widget is deleted (deleting null does nothing), and the window is built directly.
    auto* window = dynamic_cast<HVXToolsMainVC*>(made);
    if (window == nullptr) {
      delete made;
      window = new HVXToolsMainVC();
    }
    Shared() = window;
    // Gone with the application's last turn, before the QApplication itself.
    static const bool kReleasedAtQuit = [] {
      // The static initializer connects only once per process, even when the window is released
      // and made again.
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { releaseSharedWindow(); });
      return true;
    }();
    (void)kReleasedAtQuit;
    HVXPopupDialog::centerScreenWindow(window);
  }
  return Shared();
}

HVXToolsMainVC* HVXToolsMainVC::showWindowTab(int index) {
  HVXToolsMainVC* window = sharedWindow();
  window->refreshTabs();
  // The tabs are refreshed before choosing one, so a disabled tab is never selected. For example,
  // offline, showWindowTab(1) fails shouldSelectTab and selects tab 0.
  window->setCurrentIndex(window->shouldSelectTab(index) ? index : 0);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void HVXToolsMainVC::registerWindow() {
  HVXStoryboard::registerController(QStringLiteral("window_tools"),
                                    [](QWidget* parent) { return new HVXToolsMainVC(parent); });
}

void HVXToolsMainVC::closeWindow() {
  // Goes through sharedWindow, so with no window yet, one is made and centred only to be closed.
  sharedWindow()->close();
}

void HVXToolsMainVC::releaseSharedWindow() {
  // The destructor then clears Shared(), so the next sharedWindow builds a new window. With no
  // window, this deletes null.
  delete Shared();
}

void HVXToolsMainVC::showEvent(QShowEvent* event) {
  QTabWidget::showEvent(event);
  // Unlike the tab panes, the window reacts to every show, spontaneous or not.
  viewWillAppear();
}

void HVXToolsMainVC::viewWillAppear() {
  resize(480, 640);
  refreshTabs();
}

bool HVXToolsMainVC::shouldSelectTab(int index) const {
  if (!HVXToolsSession::shared()->online()) return index == 0;
  // Online, any existing tab passes; -1 and count() fail.
  return index >= 0 && index < count();
}

void HVXToolsMainVC::refreshTabs() {
  // Only tab 1 is toggled; tab 0 stays enabled.
  setTabEnabled(1, shouldSelectTab(1));
}
