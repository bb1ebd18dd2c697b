/*
 * Runs the diagnostics pane: two read-only tables served by one model class that asks the pane for
 * every cell, a list of probe tasks and a list of routes held by the pane, and a button that
 * copies a text report of both. Each non-spontaneous show clears both lists and bumps run_.
 * viewDidAppear then appends section headers and one pending task per probe, and starts the probes
 * on the engine. Each probe callback writes its task's result through a shared pointer and posts a
 * table reload to the main queue, guarded by a QPointer so a destroyed pane is skipped. The
 * routing table is read on a background queue, and its routes are appended only if run_ still
 * matches.
 */
#include "app/ui/tools/hvx_tools_network_vc.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QPalette>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/tools/hvx_tools_session.h"
#include "client/kits/ui/hv_ui_kit.h"
#include "client/models/hv_model_text.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// The identifiers serve as the tables' object names and as the keys that numberOfRowsInTableView,
// objectValue and cellTextColor branch on.
const QString kTaskTable = QStringLiteral("tableview_task");
const QString kRouteTable = QStringLiteral("tableview_route");

}  // namespace

// The pane is the data source of both tables: the model only asks it.
class HVXNetinfoTableModel : public QAbstractTableModel {
 public:
  // The column list sets both the column count and the key passed to the pane for each column. The
  // pane is the model's Qt parent.
  HVXNetinfoTableModel(HVXToolsNetworkVC* pane, QString table, QStringList columns)
      : QAbstractTableModel(pane),
        pane_(pane),
        table_(std::move(table)),
        columns_(std::move(columns)) {}
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : pane_->numberOfRowsInTableView(table_);
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    // index.column() is below columnCount, so at() stays within columns_.
    const QString& column = columns_.at(index.column());
    if (role == Qt::DisplayRole) return pane_->objectValue(table_, column, index.row());
    if (role == Qt::ForegroundRole) return pane_->cellTextColor(table_, column, index.row());
    return {};
  }
  // The data lives in the pane, so a reset makes the view ask for every row and cell again.
  void reload() {
    beginResetModel();
    endResetModel();
  }

 private:
  HVXToolsNetworkVC* pane_;
  QString table_;
  QStringList columns_;
};

HVXToolsNetworkVC::HVXToolsNetworkVC(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HVXToolsNetworkVC"));
  auto* layout = new QVBoxLayout(this);
  task_table_ = new QTableView(this);
  task_table_->setObjectName(kTaskTable);
  route_table_ = new QTableView(this);
  route_table_->setObjectName(kRouteTable);
  for (QTableView* table : {task_table_, route_table_}) {
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab and Ctrl+Tab move between the window's controls and tabs, not between cells.
    table->setTabKeyNavigation(false);
    // Every row is 20 pixels high. The first column gets a fixed width in viewDidLoad and the last
    // stretches to fill the table.
    table->verticalHeader()->setDefaultSectionSize(20);
    table->horizontalHeader()->setStretchLastSection(true);
  }
  net_pane_button_ = new QPushButton(this);
  net_pane_button_->setObjectName(QStringLiteral("netPaneButton"));
  layout->addWidget(task_table_, 1);
  layout->addWidget(route_table_, 1);
  layout->addWidget(net_pane_button_, 0, Qt::AlignRight);
  connect(net_pane_button_, &QPushButton::clicked, this,
          [this] { onClickedBtnLaunchNetworkPanel(); });
  // Runs only after the tables and the button exist, because viewDidLoad attaches models to them.
  viewDidLoad();
}

HVXToolsNetworkVC::~HVXToolsNetworkVC() {
  // The probe is made only at the first appearance, so a pane that was never shown has no engine
  // here.
  if (network_probe_) {
    network_probe_->clearAllRequests();
    network_probe_.reset();
  }
}

void HVXToolsNetworkVC::viewDidLoad() {
  tasks_.clear();
  routes_.clear();
  task_model_ = new HVXNetinfoTableModel(
      this, kTaskTable, {QStringLiteral("column_title"), QStringLiteral("column_result")});
  route_model_ = new HVXNetinfoTableModel(
      this, kRouteTable, {QStringLiteral("column_dest"), QStringLiteral("column_gateway")});
  task_table_->setModel(task_model_);
  route_table_->setModel(route_model_);
  task_table_->setColumnWidth(0, 300);
  route_table_->setColumnWidth(0, 220);
}

void HVXToolsNetworkVC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window restored by the window system shows its pages again without coming on screen anew.
  if (event->spontaneous()) return;
  viewWillAppear();
  viewDidAppear();
}

void HVXToolsNetworkVC::viewWillAppear() {
  // utunIPInfo also sets the button's tool tip. run_ is bumped before the reloads so that a route
  // reading still running from an earlier appearance is dropped when it returns.
  net_pane_button_->setText(utunIPInfo(true));
  tasks_.clear();
  routes_.clear();
  ++run_;
  reloadTasks();
  reloadRoutes();
}

void HVXToolsNetworkVC::viewDidAppear() {
  // configureProbe is applied only when the engine is first made, so setting it after the first
  // appearance has no effect. Later appearances only clear the engine's pending requests.
  if (network_probe_) {
    network_probe_->clearAllRequests();
  } else {
    network_probe_ = std::make_unique<HVXNetworkProbe>();
    if (configureProbe) configureProbe(*network_probe_);
  }
  // Rows appear in append order: internet header, public IP, each site, VPN header, then the VPN
  // probe.
  tasks_.push_back(std::make_shared<HVXNetinfoTask>(HVXNetinfoTask::initWithText(
      HVXText::text("NETINFO_C_INET", QStringLiteral("  ---- 互联网连通性 ----")))));
  probePublicIP();
  for (const std::string& url : HVXNetworkProbe::siteURLs()) {
    probeConnectivityURL(QString::fromStdString(url));
  }
  tasks_.push_back(std::make_shared<HVXNetinfoTask>(HVXNetinfoTask::initWithText(
      HVXText::text("NETINFO_C_VPN", QStringLiteral("  ---- VPN 连通性 ----")))));
  auto session = HVXToolsSession::shared();
  const std::string host = session->vpnHost();
  if (!host.empty()) {
    probeConnectivitySSL(QStringLiteral("ssl://%1:%2")
                             .arg(QString::fromStdString(hv_model_url_host(host)))
                             .arg(static_cast<qlonglong>(session->vpnPort())));
  }
  // A single reload shows every pending "..." row before any answer arrives.
  reloadTasks();
  probeRouteTable();
}

// Online with an address A: for_button gives the copy label, otherwise A, and the tool tip becomes
// A. In every other case the tool tip is cleared.
QString HVXToolsNetworkVC::utunIPInfo(bool for_button) {
  auto session = HVXToolsSession::shared();
  if (session->online()) {
    const std::string address = session->tunnelIPAddress();
    if (!address.empty()) {
      net_pane_button_->setToolTip(QString::fromStdString(address));
      return for_button ? HVXText::text("NETINFO_TITLE_COPY", QStringLiteral("复制信息"))
                        : QString::fromStdString(address);
    }
    net_pane_button_->setToolTip(QString());
    return HVXText::text("DISCONNECTED", QStringLiteral("未连接"));
  }
  net_pane_button_->setToolTip(QString());
  return HVXText::text("NOT_LOGIN", QStringLiteral("VPN 未连接"));
}

void HVXToolsNetworkVC::probeConnectivityURL(const QString& url) {
  // The task is shared with the callback, which replaces its "..." with the timing built from the
  // answer's "delay" entry, or from none when the entry is missing. It then posts a reload to the
  // main queue.
  auto task = std::make_shared<HVXNetinfoTask>(HVXNetinfoTask::initWithURL(url));
  task->result = hvx_netinfo::plainText(QStringLiteral("..."));
  tasks_.push_back(task);
  // The QPointer lets a reload posted after the pane is destroyed do nothing.
  QPointer<HVXToolsNetworkVC> pane(this);
  network_probe_->probeConnectivityURLComplection(
      url.toStdString(), [pane, task](const HVXProbeAnswer& answer) {
        auto delay = answer.find("delay");
        task->result = hvx_netinfo::timingResult(
            delay != answer.end() ? std::optional<std::string>(delay->second) : std::nullopt);
        HVDispatch::asyncMain([pane] {
          if (pane) pane->reloadTasks();
        });
      });
}

void HVXToolsNetworkVC::probeConnectivitySSL(const std::optional<QString>& url) {
  // A missing URL adds no row at all.
  if (!url) return;
  auto task = std::make_shared<HVXNetinfoTask>(HVXNetinfoTask::initWithURL(*url));
  task->result = hvx_netinfo::plainText(QStringLiteral("..."));
  tasks_.push_back(task);
  QPointer<HVXToolsNetworkVC> pane(this);
  network_probe_->probeConnectivitySSLComplection(
      url->toStdString(), [pane, task](const HVXProbeAnswer& answer) {
        auto delay = answer.find("delay");
        task->result = hvx_netinfo::timingResult(
            delay != answer.end() ? std::optional<std::string>(delay->second) : std::nullopt);
        HVDispatch::asyncMain([pane] {
          if (pane) pane->reloadTasks();
        });
      });
}

void HVXToolsNetworkVC::probePublicIP() {
  auto task = std::make_shared<HVXNetinfoTask>(
      HVXNetinfoTask::initWithText(HVXText::text("NETINFO_PUB_IP", QStringLiteral("公网IP:  "))));
  task->result = hvx_netinfo::plainText(QStringLiteral("..."));
  tasks_.push_back(task);
  QPointer<HVXToolsNetworkVC> pane(this);
  network_probe_->lookupIPComplection([pane, task](std::optional<HVXProbeAnswer> answer) {
    // Dereferences answer, so it is called only inside the branch that has already checked that
    // the answer is present.
    auto value = [&](const char* key) {
      auto it = answer->find(key);
      return it != answer->end() ? QString::fromStdString(it->second) : QString();
    };
    // An answer without "public_ip" counts as a failure even if it has other keys. With it, a
    // missing location or carrier becomes empty text: public_ip P alone appends "P" followed by
    // two spaces.
    if (answer && answer->count("public_ip") != 0) {
      task->title +=
          QStringLiteral("%1 %2 %3").arg(value("public_ip"), value("location"), value("carrier"));
      task->result = hvx_netinfo::plainText(QStringLiteral("✔️"));
    } else {
      task->result = hvx_netinfo::coloredText(
          HVXText::text("NETINFO_PROBE_F", QStringLiteral("获取失败")), Qt::red);
    }
    HVDispatch::asyncMain([pane] {
      if (pane) pane->reloadTasks();
    });
  });
}

void HVXToolsNetworkVC::probeRouteTable() {
  // The tunnel's state is read here on the main thread, where the session lives.
  auto session = HVXToolsSession::shared();
  std::string ip;
  std::string ifname;
  if (session->online()) {
    ip = session->tunnelIPAddress();
    ifname = session->tunnelIfName();
  }
  // A routeSource set by a test replaces the kernel reading. It is copied into the background job
  // together with the tunnel address and interface name.
  auto source = routeSource ? routeSource : [] { return hvx_netinfo::readRouteLines(); };
  QPointer<HVXToolsNetworkVC> pane(this);
  const uint64_t run = run_;
  // Parsing runs off the main thread; only the finished routes are posted back.
  HVDispatch::async([pane, run, source, ip, ifname] {
    auto routes = hvx_netinfo::routesFromLines(source(), ip, ifname);
    HVDispatch::asyncMain([pane, run, routes = std::move(routes)] {
      // Dropped when the pane is gone or a later appearance has bumped run_, so an older reading
      // never lands in a newer table.
      if (!pane || pane->run_ != run) return;
      // Appended rather than assigned; viewWillAppear has already emptied routes_ for this
      // appearance.
      pane->routes_.insert(pane->routes_.end(), routes.begin(), routes.end());
      pane->reloadRoutes();
    });
  });
}

void HVXToolsNetworkVC::onClickedBtnLaunchNetworkPanel() {
  std::vector<HVXNetinfoTask> tasks;
  // Tasks are copied by value, so the report takes the results as they stand at the moment of the
  // click.
  for (const auto& task : tasks_) tasks.push_back(*task);
  const QString text =
      hvx_netinfo::reportText(tasks, routes_, utunIPInfo(false),
                              QString::fromStdString(HVXToolsSession::shared()->tunnelIfName()));
  HVMiscKitUI::setPasteboardString(text.toStdString());
  HVXViewKit::kindlyAlertMessage(
      HVXText::text("NETINFO_TIP_COPIED", QStringLiteral("信息已复制到剪贴板")));
}

int HVXToolsNetworkVC::numberOfRowsInTableView(const QString& table) const {
  // An unknown table has no rows.
  if (table == kTaskTable) return static_cast<int>(tasks_.size());
  if (table == kRouteTable) return static_cast<int>(routes_.size());
  return 0;
}

QVariant HVXToolsNetworkVC::objectValue(const QString& table, const QString& column,
                                        int row) const {
  // Out-of-range rows and unknown columns answer empty text instead of failing.
  if (row < 0) return QString();
  if (table == kTaskTable && row < static_cast<int>(tasks_.size())) {
    const HVXNetinfoTask& task = *tasks_[static_cast<size_t>(row)];
    if (column == QLatin1String("column_title")) return task.title;
    if (column == QLatin1String("column_result")) {
      // Trimming removes the padding around the result text, such as the spaces of a header line.
      return task.result ? task.result->text.trimmed() : QString();
    }
  }
  if (table == kRouteTable && row < static_cast<int>(routes_.size())) {
    const HVXNetinfoRoute& route = routes_[static_cast<size_t>(row)];
    if (column == QLatin1String("column_dest")) return route.destination;
    if (column == QLatin1String("column_gateway")) return route.gateway;
  }
  return QString();
}

// Colour priority: a tunnel route row uses the palette's link colour, then a result's own
// foreground, and otherwise the window text colour.
QColor HVXToolsNetworkVC::cellTextColor(const QString& table, const QString& column,
                                        int row) const {
  const QPalette palette = QApplication::palette();
  if (table == kRouteTable && row >= 0 && row < static_cast<int>(routes_.size()) &&
      routes_[static_cast<size_t>(row)].utun) {
    return palette.color(QPalette::Link);
  }
  // A result's own colour (the red failures) wins over the cell's, as in the report's text.
  if (table == kTaskTable && column == QLatin1String("column_result") && row >= 0 &&
      row < static_cast<int>(tasks_.size())) {
    const auto& result = tasks_[static_cast<size_t>(row)]->result;
    // Only the first format range is consulted, so a colour set on a later range does not show in
    // the table.
    if (result && !result->formats.isEmpty() &&
        result->formats.front().format.hasProperty(QTextFormat::ForegroundBrush)) {
      return result->formats.front().format.foreground().color();
    }
  }
  return palette.color(QPalette::WindowText);
}

// Called both on the main thread and from posted probe callbacks, so every update of tasks_ is
// followed by a reset of the task model.
void HVXToolsNetworkVC::reloadTasks() {
  task_model_->reload();
}

void HVXToolsNetworkVC::reloadRoutes() {
  route_model_->reload();
}
