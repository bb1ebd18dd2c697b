#pragma once
// The services window's page: one folder of the online session's service tree at a time, as
// an icon grid or a list, with a keyword filter, the add-bookmark dialog, and a translucent
// mask over the list while the full tunnel is not up. Everything comes from the session
// model; the page keeps only the folder on screen, the filter and the view style.

#include <QAbstractListModel>
#include <QButtonGroup>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/control/session/hvx_tree_node.h"
#include "app/ui/items/hvx_keyword_formatter.h"
#include "app/ui/kit/hv_x_views.h"
#include "client/kits/hv_notification_center.h"

// Posted with no object after a bookmark was added or removed.
inline constexpr const char* kHVXNotifyTopicBookmark = "HVXNotifyTopicBookmark";

class HVXMainPageVC;

// The nodes on screen, one row each.
class HVXMainPageModel : public QAbstractListModel {
 public:
  static constexpr int kNodeRole = Qt::UserRole + 1;
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void setNodes(std::vector<std::shared_ptr<HVXTreeNode>> nodes);
  std::shared_ptr<HVXTreeNode> nodeAt(int row) const;

 private:
  std::vector<std::shared_ptr<HVXTreeNode>> nodes_;
};

// Paints one node in the grid or list style; a bookmark's delete button works in the list.
class HVXMainPageItemDelegate : public QStyledItemDelegate {
 public:
  explicit HVXMainPageItemDelegate(HVXMainPageVC* page);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  // Whether the last click went to a delete button (and so launches nothing); clears it.
  bool takeButtonClick();

  // The name as painted: the title with the filter's first occurrence in red.
  HVXAttributedText nameText(const HVXTreeNode& node) const;

 private:
  HVXMainPageVC* page_;
  bool button_click_ = false;
};

// The translucent cover of the list; mouse and keyboard pass through it to the list.
class HVXMainPageMask : public QWidget {
 public:
  explicit HVXMainPageMask(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The add-bookmark dialog: a title and an address field, "ADD" and "CANCEL".
class HVXBookmarkDialog : public QDialog {
 public:
  explicit HVXBookmarkDialog(QWidget* parent);
  QLineEdit* titleField() const { return title_; }
  QLineEdit* addressField() const { return address_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* messageLabel() const { return message_; }

 private:
  QLabel* message_;
  QLineEdit* title_;
  QLineEdit* address_;
  QPushButton* add_;
  QPushButton* cancel_;
};

// The address a bookmark is stored with: "http://" put in front when the text holds no "://";
// none when the result is not a URL with both a scheme and a host.
std::optional<QString> hvx_bookmark_address(const QString& text);

class HVXMainPageVC : public QWidget {
 public:
  static constexpr int kPageWidth = 360;
  static constexpr int kPageHeight = 600;
  static constexpr int kListHeight = 482;
  // The identifier the window factory knows the page by.
  static constexpr const char* kIdentifier = "window_services";
  static void registerWindow();

  explicit HVXMainPageVC(QWidget* parent = nullptr);
  ~HVXMainPageVC() override;

  // Shows the children of node (the tree's root for none), filtered, and the path text.
  void reloadDataOfNode(const std::shared_ptr<HVXTreeNode>& node);
  // Applies the view style's item size and reloads the list.
  void reloadServiceListView();
  void setViewStyle(int64_t style);
  // Opens a folder, goes back one level, runs the bookmark dialog or launches the node's data.
  void launchAppNode(const std::shared_ptr<HVXTreeNode>& node);
  // Opens the add-bookmark dialog, window-modal, and answers it.
  HVXBookmarkDialog* addBookmark();
  // The session and bookmark topics; any thread.
  void handleNotification(const HVNotification& notification);

  // ---- actions ----
  void onClickedSegmentViewStyle(int index);
  void onClicedBtnNetworkinfo();
  void onClickedBtnLogo(Qt::KeyboardModifiers modifiers);
  void onChangedTextFilter();

  // ---- state ----
  const std::shared_ptr<HVXTreeNode>& folderNode() const { return folderNode_; }
  const std::vector<std::shared_ptr<HVXTreeNode>>& layerNodes() const { return layerNodes_; }
  int64_t viewStyle() const { return viewStyle_; }
  const std::optional<QString>& filterText() const { return filterText_; }

  // ---- views ----
  QLabel* titleLabel() const { return title_label_; }
  QLabel* userinfoLabel() const { return userinfo_label_; }
  QButtonGroup* viewStyleSegment() const { return segment_; }
  QListView* svcListView() const { return list_; }
  QWidget* maskView() const { return mask_; }
  HVXHandCursorButton* logoImgButton() const { return logo_; }
  QLineEdit* filterSearchField() const { return filter_; }
  QPushButton* netinfoButton() const { return netinfo_; }
  QLabel* expireLabel() const { return expire_label_; }
  QLabel* nodePathLabel() const { return path_label_; }
  HVXMainPageModel* listModel() const { return model_; }
  HVXMainPageItemDelegate* itemDelegate() const { return delegate_; }

  // The first sign-on launch once the tunnel is up (the session model's by default).
  std::function<void(void* window)> firstLaunchForTesting;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void viewWillAppear();
  void viewWillDisappear();
  void onSelected(const QModelIndex& index);
  void updateMask();
  void observe(bool on);

  std::shared_ptr<HVXTreeNode> folderNode_;
  std::vector<std::shared_ptr<HVXTreeNode>> layerNodes_;
  int64_t viewStyle_ = 0;
  std::optional<QString> filterText_;

  QLabel* title_label_;
  QLabel* userinfo_label_;
  QButtonGroup* segment_;
  QListView* list_;
  HVXMainPageMask* mask_;
  HVXHandCursorButton* logo_;
  QLineEdit* filter_;
  QPushButton* netinfo_;
  QLabel* expire_label_;
  QLabel* path_label_;
  HVXMainPageModel* model_;
  HVXMainPageItemDelegate* delegate_;
  std::vector<uint64_t> observers_;
};
