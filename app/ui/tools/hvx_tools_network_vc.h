#pragma once
// The tools window's diagnostics pane: each time it comes on screen it times the public
// address lookup, four web sites and the gateway, lists the routing table with the tunnel's
// routes marked, and its button copies the whole report.

#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/ui/tools/hvx_netinfo.h"
#include "app/ui/tools/hvx_network_probe.h"

class HVXNetinfoTableModel;

class HVXToolsNetworkVC : public QWidget {
 public:
  explicit HVXToolsNetworkVC(QWidget* parent = nullptr);
  ~HVXToolsNetworkVC() override;

  void viewDidLoad();
  void viewWillAppear();
  // Runs the probe sequence.
  void viewDidAppear();

  // The tunnel's state: its address ("NETINFO_TITLE_COPY" for the button), "DISCONNECTED"
  // online without one, "NOT_LOGIN" offline; sets the button's tool tip.
  QString utunIPInfo(bool for_button);
  void probeConnectivityURL(const QString& url);
  void probeConnectivitySSL(const std::optional<QString>& url);
  void probePublicIP();
  void probeRouteTable();
  void onClickedBtnLaunchNetworkPanel();

  // Table data, by the table's identifier ("tableview_task", "tableview_route") and column.
  int numberOfRowsInTableView(const QString& table) const;
  QVariant objectValue(const QString& table, const QString& column, int row) const;
  QColor cellTextColor(const QString& table, const QString& column, int row) const;

  const std::vector<std::shared_ptr<HVXNetinfoTask>>& tasks() const { return tasks_; }
  const std::vector<HVXNetinfoRoute>& routes() const { return routes_; }
  QTableView* taskTableView() const { return task_table_; }
  QTableView* routeTableView() const { return route_table_; }
  QPushButton* netPaneButton() const { return net_pane_button_; }
  HVXNetworkProbe* networkProbe() const { return network_probe_.get(); }
  // Set before the pane first appears to give the engine other time-outs or services.
  std::function<void(HVXNetworkProbe&)> configureProbe;
  // Routes the route table reads; the kernel's main table unless a test sets it.
  std::function<std::vector<HVXRouteLine>()> routeSource;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void reloadTasks();
  void reloadRoutes();

  std::vector<std::shared_ptr<HVXNetinfoTask>> tasks_;
  std::vector<HVXNetinfoRoute> routes_;
  QTableView* task_table_ = nullptr;
  QTableView* route_table_ = nullptr;
  QPushButton* net_pane_button_ = nullptr;
  HVXNetinfoTableModel* task_model_ = nullptr;
  HVXNetinfoTableModel* route_model_ = nullptr;
  std::unique_ptr<HVXNetworkProbe> network_probe_;
  // Bumped by every appearance: a route reading of an earlier one is dropped.
  uint64_t run_ = 0;
};
