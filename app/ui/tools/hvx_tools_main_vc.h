#pragma once
// The tools window: one process-wide window of two tabs, the diagnostics pane (tab 0) and the
// online user's services (tab 1). Tab 1 can be chosen only while a user is online.

#include <QAbstractListModel>
#include <QListView>
#include <QTabWidget>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/ui/tools/hvx_tools_network_vc.h"
#include "client/models/hv_service_info.h"

// The detail text of one service.
class HVXToolsServiceItem {
 public:
  // "Proxy" for access 0, "NC" for 1, "Other" in the text language otherwise.
  static QString typeText(int64_t access);
  static QString detailTextForService(const HVServiceInfo& service);

  const std::shared_ptr<HVServiceInfo>& itemData() const { return item_data_; }
  // A different service is stored and its detail text made; the same one again does nothing.
  void setItemData(const std::shared_ptr<HVServiceInfo>& service);
  const QString& detailText() const { return detail_text_; }
  void setDetailText(const QString& text) { detail_text_ = text; }

 private:
  std::shared_ptr<HVServiceInfo> item_data_;
  QString detail_text_;
};

class HVXToolsServicesModel;

// Tab 1: the services, 480 x 120 each, rebuilt from the session whenever the tab shows.
class HVXToolsServicesVC : public QWidget {
 public:
  explicit HVXToolsServicesVC(QWidget* parent = nullptr);

  void viewDidLoad();
  void viewWillAppear();
  int numberOfSections() const { return 1; }
  // The services of the session's user data while online, else none.
  int numberOfItemsInSection(int section) const;
  // The item of the service at index.
  const HVXToolsServiceItem& itemForRepresentedObjectAtIndex(int index);

  QListView* svcListView() const { return svc_list_view_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QListView* svc_list_view_ = nullptr;
  HVXToolsServicesModel* model_ = nullptr;
  std::vector<HVXToolsServiceItem> items_;
};

class HVXToolsMainVC : public QTabWidget {
 public:
  explicit HVXToolsMainVC(QWidget* parent = nullptr);
  ~HVXToolsMainVC() override;

  // The shared window, made (and centred on the screen) at the first call. GUI thread.
  static HVXToolsMainVC* sharedWindow();
  // Selects the tab (tab 1 only while online), shows the window and answers it.
  static HVXToolsMainVC* showWindowTab(int index);
  static void closeWindow();
  // Registers the window's factory under "window_tools" for callers that make windows by
  // identifier.
  static void registerWindow();
  // Deletes the shared window; the program calls it before its QApplication goes.
  static void releaseSharedWindow();

  void viewWillAppear();
  // Offline only tab 0 may be chosen.
  bool shouldSelectTab(int index) const;
  // Enables tab 1 as the session is online or not.
  void refreshTabs();

  HVXToolsNetworkVC* networkVC() const { return network_vc_; }
  HVXToolsServicesVC* servicesVC() const { return services_vc_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  HVXToolsNetworkVC* network_vc_ = nullptr;
  HVXToolsServicesVC* services_vc_ = nullptr;
  std::shared_ptr<void> session_notice_;
};
