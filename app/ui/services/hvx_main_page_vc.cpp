/*
 * Builds the services page: a fixed-size widget that lists the children of one folder node of the
 * session's tree, as grid cells or list rows, with a keyword filter, a path label, bookmark add
 * and delete, and a mask over the list while the tunnel is not up. reloadDataOfNode works out
 * layerNodes_ and the path; reloadServiceListView hands those nodes to HVXMainPageModel, and
 * HVXMainPageItemDelegate paints them and catches clicks on a bookmark's delete button. Clicks and
 * Enter go through onSelected to launchAppNode. Session and bookmark notifications are observed
 * only between viewWillAppear and viewWillDisappear; they may arrive on any thread and are
 * forwarded to the main thread behind a QPointer.
 */
#include "app/ui/services/hvx_main_page_vc.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>

#include <chrono>

#include "app/control/session/hvx_halvar.h"
#include "app/control/session/model/hvx_session_model.h"
#include "app/ui/items/hvx_node_item_layout.h"
#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/tools/hvx_tools_main_vc.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// The band above the list holds logo, title, segment, filter and path.
constexpr int kTopHeight = HVXMainPageVC::kPageHeight - HVXMainPageVC::kListHeight;
constexpr double kRowLineHeight = 1;
// The grid and list item sizes; the list spaces them 2 apart and 1 from its edges.
const QSize kGridItem(110, 118);
const QSize kListItem(338, 42);
constexpr int kSpacing = 2;

std::shared_ptr<HVXSessionModel> Session() {
  return HVXSessionModel::sharedSession();
}

// Online here means user data with a positive uid; the tunnel state plays no part.
bool Online() {
  auto data = Session()->userdata();
  return data != nullptr && data->uid > 0;
}

// A missing theme image gives a null QImage, which drawImage and QIcon show as nothing.
QImage Named(const char* name) {
  return HVXTheme::imageNamed(QString::fromLatin1(name)).value_or(QImage());
}

// The node's icon, made the first time and then kept on the node.
QImage NodeIcon(HVXTreeNode& node) {
  std::optional<QImage> image;
  // Only a QImage already stored in node.image is reused; any other stored value is ignored.
  if (const auto* kept = std::any_cast<QImage>(&node.image)) image = *kept;
  std::optional<std::vector<long>> child_types;
  if (node.childTypes) child_types.emplace(node.childTypes->begin(), node.childTypes->end());
  const QImage& icon = hvx_node_ensure_icon(image, static_cast<long>(node.type), child_types,
                                            node.data != nullptr ? node.data->type : 0);
  // The icon is stored only when node.image is empty, so a non-QImage value there is never
  // replaced and the icon is rebuilt at each paint.
  if (!node.image.has_value()) node.image = icon;
  return icon;
}

QString TrimmedLower(const QString& text) {
  return HVXKeywordFormatter::lowercaseKeyword(text.trimmed());
}

}  // namespace

// ---- list model ----

int HVXMainPageModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the invisible root has rows, one per node.
  return parent.isValid() ? 0 : static_cast<int>(nodes_.size());
}

QVariant HVXMainPageModel::data(const QModelIndex& index, int role) const {
  auto node = nodeAt(index.row());
  if (node == nullptr) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    return QString::fromStdString(node->title);
  }
  // A raw pointer that owns nothing; it stays valid only while nodes_ still holds the node.
  if (role == kNodeRole) return QVariant::fromValue(static_cast<void*>(node.get()));
  return {};
}

void HVXMainPageModel::setNodes(std::vector<std::shared_ptr<HVXTreeNode>> nodes) {
  // A reset makes attached views drop their selection and current index.
  beginResetModel();
  nodes_ = std::move(nodes);
  endResetModel();
}

std::shared_ptr<HVXTreeNode> HVXMainPageModel::nodeAt(int row) const {
  // Out-of-range rows give nullptr, and every caller in this file checks for it.
  if (row < 0 || row >= static_cast<int>(nodes_.size())) return nullptr;
  return nodes_[static_cast<size_t>(row)];
}

// ---- item delegate ----

HVXMainPageItemDelegate::HVXMainPageItemDelegate(HVXMainPageVC* page)
    : QStyledItemDelegate(page), page_(page) {}

QSize HVXMainPageItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // viewStyle 0 is the grid; any other value gives list rows.
  return page_->viewStyle() == 0 ? kGridItem : kListItem;
}

HVXAttributedText HVXMainPageItemDelegate::nameText(const HVXTreeNode& node) const {
  // The filter text is highlighted in the title through the returned formats.
  HVXKeywordFormatter formatter;
  formatter.setKeyword(page_->filterText());
  return formatter.attributedStringForObjectValue(QString::fromStdString(node.title),
                                                  QTextCharFormat());
}

void HVXMainPageItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
  auto node = page_->listModel()->nodeAt(index.row());
  if (node == nullptr) return;
  const bool grid = page_->viewStyle() == 0;
  const QRect r = option.rect;
  const bool bookmark = node->type == HVXTreeNode::kBookmark;
  // List rows reserve 1 px for the separator line; grid cells get none.
  const HVXNodeItemFrames f =
      hvx_node_item_frames(r.size(), grid, grid ? 0 : kRowLineHeight, true, bookmark);
  painter->save();
  // Frames from hvx_node_item_frames are relative to the item, hence the translation to its
  // top-left corner.
  painter->translate(r.topLeft());
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF whole(0, 0, r.width(), r.height());
  // Selected: the highlight colour, bordered in the grid; else light grey under the pointer.
  if (option.state & QStyle::State_Selected) {
    painter->setBrush(option.palette.color(QPalette::Highlight).lighter(170));
    painter->setPen(grid ? QPen(QColor(255, 165, 0), 2) : Qt::NoPen);
    painter->drawRoundedRect(whole.adjusted(1, 1, -1, -1), 2, 2);
  } else if (option.state & QStyle::State_MouseOver) {
    painter->setBrush(QColor(211, 211, 211, 64));
    painter->setPen(Qt::NoPen);
    painter->drawRoundedRect(whole, 2, 2);
  }
  painter->drawImage(f.iconImage, NodeIcon(*node));

  QFont name_font = option.font;
  name_font.setPixelSize(grid ? 13 : 14);
  const HVXAttributedText name = nameText(*node);
  QTextLayout layout(name.text, name_font);
  QTextOption text_option(grid ? Qt::AlignHCenter : Qt::AlignLeft);
  text_option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(text_option);
  layout.setFormats(name.formats);
  layout.beginLayout();
  double height = 0;
  // Lines are laid out until their total passes the frame height, and the line that crosses it is
  // kept. With a 34 px frame and 17 px lines, the third line goes at 34, the height becomes 51 and
  // the loop stops; the clip below cuts off that third line.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(f.nameText.width());
    line.setPosition(QPointF(0, height));
    height += line.height();
    if (height > f.nameText.height()) break;
  }
  layout.endLayout();
  painter->setPen(option.palette.color(QPalette::Text));
  // A bookmark's list name fills its taller frame: centred there; others from the frame's top.
  const double top = bookmark && !grid
                         ? f.nameText.top() + std::max(0.0, (f.nameText.height() - height) / 2)
                         : f.nameText.top();
  // A nested save keeps the clip from reaching the URL and bookmark drawing.
  painter->save();
  painter->setClipRect(f.nameText);
  layout.draw(painter, QPointF(f.nameText.left(), top));
  painter->restore();

  if (f.urlVisible) {
    QFont url_font = option.font;
    url_font.setPixelSize(11);
    painter->setFont(url_font);
    painter->setPen(QColor(128, 128, 128));
    const QString url =
        node->data != nullptr ? QString::fromStdString(node->data->url().value_or("")) : QString();
    painter->drawText(f.urlText, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(url_font).elidedText(url, Qt::ElideRight,
                                                        static_cast<int>(f.urlText.width())));
  }
  if (f.rowLineVisible) painter->fillRect(f.rowLine, QColor(0, 0, 0, 30));
  if (bookmark) {
    // Deleting works from the list only; the grid shows the plain bookmark mark.
    const QImage button = grid ? Named("ic_bookmark_mark") : Named("ic_bookmark_del");
    // The lowered opacity is undone by the outer restore at the end.
    painter->setOpacity(grid ? 0.5 : 1.0);
    painter->drawImage(f.bookmarkButton, button);
  }
  painter->restore();
}

bool HVXMainPageItemDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                          const QStyleOptionViewItem& option,
                                          const QModelIndex& index) {
  // Press and release on the button are both consumed in the list, but only a release deletes.
  if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonPress) {
    return false;
  }
  auto node = page_->listModel()->nodeAt(index.row());
  // Grid cells never delete, even though they show the bookmark mark.
  if (node == nullptr || node->type != HVXTreeNode::kBookmark || page_->viewStyle() == 0) {
    return false;
  }
  const HVXNodeItemFrames f =
      hvx_node_item_frames(option.rect.size(), false, kRowLineHeight, true, true);
  const auto* mouse = static_cast<QMouseEvent*>(event);
  // Converted to item coordinates, because the frames are item-relative.
  const QPointF at = mouse->position() - option.rect.topLeft();
  if (!f.bookmarkButton.contains(at)) return false;
  // Tells the list's clicked handler not to launch the bookmark this click lands on.
  button_click_ = true;
  if (event->type() == QEvent::MouseButtonRelease && node->data != nullptr &&
      Session()->removeBookmarkAtIndex(static_cast<uint64_t>(node->data->svcid))) {
    HVXViewKit::notifyName(kHVXNotifyTopicBookmark);
  }
  return true;
}

bool HVXMainPageItemDelegate::takeButtonClick() {
  // Reading clears the flag, so one button press suppresses exactly one launch.
  const bool was = button_click_;
  button_click_ = false;
  return was;
}

// ---- mask ----

HVXMainPageMask::HVXMainPageMask(QWidget* parent) : QWidget(parent) {
  // Proxy services work without the tunnel: the list under the mask stays usable.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void HVXMainPageMask::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A translucent black wash over the list.
  painter.fillRect(rect(), QColor(0, 0, 0, 26));
}

// ---- bookmark dialog ----

HVXBookmarkDialog::HVXBookmarkDialog(QWidget* parent) : QDialog(parent) {
  setWindowModality(Qt::WindowModal);
  // The dialog deletes itself once closed.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(HVXText::text("BM_ADD", QStringLiteral("添加书签")));
  message_ = new QLabel(HVXText::text("BM_ADD", QStringLiteral("添加书签")), this);
  message_->setGeometry(12, 8, 360, 24);
  QFont font = this->font();
  font.setPixelSize(14);
  title_ = new QLineEdit(this);
  title_->setFont(font);
  title_->setPlaceholderText(HVXText::text("TITLE", QStringLiteral("标题")));
  title_->setGeometry(12, 40, 360, 27);
  address_ = new QLineEdit(this);
  address_->setFont(font);
  address_->setPlaceholderText(HVXText::text("BM_ADDR", QStringLiteral("访问地址")));
  address_->setGeometry(12, 73, 360, 27);
  add_ = new QPushButton(HVXText::text("ADD", QStringLiteral("添加")), this);
  cancel_ = new QPushButton(HVXText::text("CANCEL", QStringLiteral("取消")), this);
  // Add ends at 372, which leaves a 12 px right margin in the 384 px dialog to match the 12 px
  // left margin; Cancel sits 8 px to its left, at 172 to 268.
  cancel_->setGeometry(372 - 2 * 96 - 8, 112, 96, 28);
  add_->setGeometry(372 - 96, 112, 96, 28);
  add_->setDefault(true);
  setTabOrder(title_, address_);
  setTabOrder(address_, add_);
  setTabOrder(add_, cancel_);
  setTabOrder(cancel_, title_);
  // Private result codes: addBookmark acts only on 1000, so Cancel, Escape or closing the window
  // adds nothing.
  connect(add_, &QPushButton::clicked, this, [this] { done(1000); });
  connect(cancel_, &QPushButton::clicked, this, [this] { done(1001); });
  setFixedSize(384, 150);
}

std::optional<QString> hvx_bookmark_address(const QString& text) {
  const QString address =
      text.contains(QStringLiteral("://")) ? text : QStringLiteral("http://") + text;
  const QUrl url(address, QUrl::StrictMode);
  // A strict parse that must also yield a scheme and a host. The text with its possible prefix is
  // returned, not a normalised URL.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  return address;
}

// ---- page ----

void HVXMainPageVC::registerWindow() {
  HVXStoryboard::registerController(QString::fromLatin1(kIdentifier),
                                    [](QWidget* parent) { return new HVXMainPageVC(parent); });
}

HVXMainPageVC::HVXMainPageVC(QWidget* parent) : QWidget(parent) {
  // The page has a fixed size, so every child below is placed with absolute geometry.
  setFixedSize(kPageWidth, kPageHeight);
  setWindowTitle(HVXTheme::appTitle());
  const QColor label_color = HVXTheme::colorForKey(QStringLiteral("color_label"));
  const QString label_style = QStringLiteral("color: %1;").arg(label_color.name(QColor::HexArgb));

  logo_ = new HVXHandCursorButton(this);
  logo_->setGeometry(12, 12, 40, 40);
  logo_->setIcon(QIcon(QPixmap::fromImage(Named("ic_svc_default"))));
  logo_->setIconSize(QSize(36, 36));
  logo_->setFlat(true);
  logo_->setFocusPolicy(Qt::NoFocus);
  logo_->setNoHand(true);
  connect(logo_, &QPushButton::clicked, this,
          [this] { onClickedBtnLogo(QApplication::keyboardModifiers()); });

  title_label_ = new QLabel(HVXTheme::appTitle(), this);
  title_label_->setGeometry(60, 12, 200, 22);
  title_label_->setStyleSheet(label_style + QStringLiteral("font-size: 16px; font-weight: bold;"));
  userinfo_label_ = new QLabel(this);
  userinfo_label_->setGeometry(60, 34, 200, 18);
  userinfo_label_->setStyleSheet(label_style);
  expire_label_ = new QLabel(this);
  expire_label_->setGeometry(200, 34, 150, 18);
  netinfo_ = new QPushButton(this);
  netinfo_->setGeometry(316, 12, 32, 32);
  connect(netinfo_, &QPushButton::clicked, this, [this] { onClicedBtnNetworkinfo(); });

  segment_ = new QButtonGroup(this);
  segment_->setExclusive(true);
  // Button ids 0 and 1 match the viewStyle values for grid and list.
  const char* segment_icons[] = {"ic_svc_group", "ic_svc_default"};
  for (int i = 0; i < 2; ++i) {
    auto* button = new QPushButton(this);
    button->setCheckable(true);
    button->setIcon(QIcon(QPixmap::fromImage(Named(segment_icons[i]))));
    button->setGeometry(12 + i * 34, 64, 32, 26);
    button->setAccessibleName(i == 0 ? QStringLiteral("grid") : QStringLiteral("list"));
    segment_->addButton(button, i);
  }
  connect(segment_, &QButtonGroup::idClicked, this,
          [this](int id) { onClickedSegmentViewStyle(id); });

  filter_ = new QLineEdit(this);
  filter_->setGeometry(88, 64, 260, 26);
  filter_->setClearButtonEnabled(true);
  // Every edit re-filters; onChangedTextFilter skips edits that trim and lower-case to the same
  // text.
  connect(filter_, &QLineEdit::textChanged, this, [this] { onChangedTextFilter(); });

  path_label_ = new QLabel(this);
  path_label_->setGeometry(12, 94, 336, 20);
  path_label_->setTextFormat(Qt::PlainText);

  model_ = new HVXMainPageModel(this);
  delegate_ = new HVXMainPageItemDelegate(this);
  list_ = new QListView(this);
  list_->setGeometry(0, kTopHeight, kPageWidth, kListHeight);
  list_->setModel(model_);
  list_->setItemDelegate(delegate_);
  list_->setViewMode(QListView::IconMode);
  list_->setFlow(QListView::LeftToRight);
  list_->setWrapping(true);
  list_->setResizeMode(QListView::Adjust);
  list_->setMovement(QListView::Static);
  list_->setUniformItemSizes(true);
  // Each item keeps half the spacing on every side.
  list_->setSpacing(kSpacing / 2);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setMouseTracking(true);
  list_->viewport()->setAttribute(Qt::WA_Hover);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setStyleSheet(QStringLiteral("QListView { background: white; }"));
  // Lets eventFilter turn Return or Enter on the list into a launch.
  list_->installEventFilter(this);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    // A click on a bookmark's delete button must not also launch the bookmark.
    if (delegate_->takeButtonClick()) return;
    onSelected(index);
  });

  mask_ = new HVXMainPageMask(this);
  // The mask covers exactly the list's area; raise() puts it above the list, and it lets mouse
  // events through.
  mask_->setGeometry(0, kPageHeight - kListHeight, kPageWidth, kListHeight);
  mask_->raise();

  setTabOrder(segment_->button(0), segment_->button(1));
  setTabOrder(segment_->button(1), filter_);
  setTabOrder(filter_, list_);

  path_label_->setStyleSheet(QStringLiteral("color: rgba(0, 0, 0, 128);"));
  netinfo_->hide();
  netinfo_->setEnabled(false);
  userinfo_label_->hide();
  userinfo_label_->setEnabled(false);
  expire_label_->hide();
  expire_label_->setEnabled(false);
  // layerNodes_ is still empty here, so the list starts out empty until viewWillAppear.
  reloadServiceListView();
}

HVXMainPageVC::~HVXMainPageVC() {
  // Observers capture this, so they are removed before the page goes.
  observe(false);
}

void HVXMainPageVC::observe(bool on) {
  auto& center = HVNotificationCenter::defaultCenter();
  // Existing observers are always removed first, so observe(true) twice never registers twice.
  for (uint64_t token : observers_) center.removeObserver(token);
  observers_.clear();
  if (!on) return;
  // Observers may run on any thread; removing one waits for a call in flight, so `this` is
  // alive whenever they run.
  for (const char* topic : {kHVXNotifyTopicSession, kHVXNotifyTopicBookmark}) {
    observers_.push_back(center.addObserver(
        topic, [this](const HVNotification& notification) { handleNotification(notification); }));
  }
}

void HVXMainPageVC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shows from the window system, such as restoring a minimised window, are spontaneous and do not
  // reload.
  if (!event->spontaneous()) viewWillAppear();
}

void HVXMainPageVC::hideEvent(QHideEvent* event) {
  if (!event->spontaneous()) viewWillDisappear();
  QWidget::hideEvent(event);
}

void HVXMainPageVC::closeEvent(QCloseEvent* event) {
  // Only the page's node list is dropped; the model keeps its own copy until the next setNodes.
  layerNodes_.clear();
  QWidget::closeEvent(event);
}

void HVXMainPageVC::paintEvent(QPaintEvent*) {
  // The title's light label colour is made for a dark band behind logo and title.
  QPainter painter(this);
  // The band is 58 px tall, covering the 40 px logo placed at 12.
  painter.fillRect(QRect(0, 0, width(), 58), QColor(0x2C, 0x3E, 0x50));
}

void HVXMainPageVC::viewWillAppear() {
  // Style 0 checks the grid button; every other style checks the list button.
  if (auto* button = segment_->button(static_cast<int>(viewStyle_ == 0 ? 0 : 1))) {
    button->setChecked(true);
  }
  // When offline, the user labels are cleared.
  if (!Online()) {
    userinfo_label_->clear();
    expire_label_->clear();
  }
  // Every appearance starts again at the tree root with an empty path, while the filter text is
  // kept.
  reloadDataOfNode(nullptr);
  reloadServiceListView();
  updateMask();
  observe(true);
  list_->setFocus();
}

void HVXMainPageVC::viewWillDisappear() {
  observe(false);
}

void HVXMainPageVC::reloadDataOfNode(const std::shared_ptr<HVXTreeNode>& node) {
  // A null node means the tree root; a null root leaves the list empty.
  folderNode_ = node != nullptr ? node : Session()->treeRoot();
  layerNodes_.clear();
  const bool filtering = filterText_.has_value() && !filterText_->isEmpty();
  // When offline, the list is empty whatever the folder holds.
  if (Online() && folderNode_ != nullptr) {
    for (const auto& child : folderNode_->children) {
      if (!filtering) {
        layerNodes_.push_back(child);
        continue;
      }
      // Keywords were lower-cased by the same function as the filter.
      const QString keywords = QString::fromStdString(child->keywords);
      // A child with empty keywords never matches. contains() is a case-sensitive substring test,
      // which works because both sides are lower-cased.
      if (!keywords.isEmpty() && keywords.contains(*filterText_)) layerNodes_.push_back(child);
    }
  }
  QString path;
  // Walks up from the node, prepending titles and stopping at the node without a parent, so the
  // root's title is left out. For root→A→B, opening B gives "/A/B"; with filter "vpn" it becomes
  // "/A/B/[*vpn*]".
  for (auto at = node; at != nullptr; at = at->parent.lock()) {
    if (at->parent.lock() == nullptr) break;
    path.prepend(QStringLiteral("/") + QString::fromStdString(at->title));
  }
  if (filtering) path += QStringLiteral("/[*%1*]").arg(*filterText_);
  path_label_->setText(path);
}

void HVXMainPageVC::reloadServiceListView() {
  // Both styles flow left to right and wrap: a list row is so wide that one fills a line,
  // and keeps its own width instead of the view's.
  list_->setViewMode(QListView::IconMode);
  list_->setFlow(QListView::LeftToRight);
  list_->setWrapping(true);
  list_->setMovement(QListView::Static);
  model_->setNodes(layerNodes_);
  // Item sizes change with the style, so positions are laid out again at once.
  list_->doItemsLayout();
}

void HVXMainPageVC::setViewStyle(int64_t style) {
  // Choosing the current style again is a no-op.
  if (style == viewStyle_) return;
  viewStyle_ = style;
  reloadServiceListView();
}

void HVXMainPageVC::launchAppNode(const std::shared_ptr<HVXTreeNode>& node) {
  if (node == nullptr) return;
  switch (node->type) {
    case HVXTreeNode::kContainer:
      reloadDataOfNode(node);
      reloadServiceListView();
      return;
    case HVXTreeNode::kBackUpLevel:
      // Goes to the current folder's parent; a missing folder or parent gives nullptr, which means
      // the root.
      reloadDataOfNode(folderNode_ != nullptr ? folderNode_->parent.lock() : nullptr);
      reloadServiceListView();
      return;
    case HVXTreeNode::kAddBookmark:
      addBookmark();
      return;
    default:
      // Other node types launch only when they carry data; nodes without data do nothing.
      if (node->data != nullptr) {
        HVXSessionModel::launchServiceAtWindow(node->data, window());
      }
      return;
  }
}

HVXBookmarkDialog* HVXMainPageVC::addBookmark() {
  auto* dialog = new HVXBookmarkDialog(window());
  // Like a sheet: its top 480 above the window's bottom, centred, and on the screen.
  const QWidget* host = window();
  // The top is kept from going negative: a 600 px window gives 120, a 400 px window gives 0.
  hvx_place_window(dialog, host, std::max(0, host->height() - 480));
  QPointer<HVXMainPageVC> self(this);
  // The page may be gone by the time the dialog finishes, hence the QPointer; the dialog is still
  // alive when finished is emitted.
  connect(dialog, &QDialog::finished, this, [self, dialog](int result) {
    if (self == nullptr || result != 1000) return;
    const QString title = dialog->titleField()->text();
    // The dialog has already closed by then, so the alert is the only reply to a missing title or
    // a bad address.
    if (title.isEmpty()) {
      HVXViewKit::kindlyAlertMessage(HVXText::text("TIP_TITLE", QStringLiteral("请输入标题")));
      return;
    }
    const std::optional<QString> address = hvx_bookmark_address(dialog->addressField()->text());
    if (!address) {
      HVXViewKit::kindlyAlertMessage(
          HVXText::text("BM_ADDR_MSG", QStringLiteral("请输入正确的访问地址")));
      return;
    }
    Session()->addBookmarkTitleUrl(title.toStdString(), address->toStdString());
    HVXViewKit::notifyName(kHVXNotifyTopicBookmark);
  });
  dialog->open();
  dialog->titleField()->setFocus();
  return dialog;
}

void HVXMainPageVC::handleNotification(const HVNotification& notification) {
  // Runs on the posting thread: reads the session only; every view change goes to the main
  // queue, where the page is looked up again.
  QPointer<HVXMainPageVC> weak(this);
  if (notification.name == kHVXNotifyTopicSession) {
    // Only session notifications whose object is the tunnel string matter here.
    if (!notification.object.is_string() ||
        notification.object.get<std::string>() != kHVXNotifySessionObjectTunnel) {
      return;
    }
    auto session = Session();
    // The state must equal online plus tunnel exactly, and exchangeLaunchOnceWhenLogin(0) must
    // return non-zero.
    if (session->state() == (kHVXSessionOnline | kHVXSessionTunnel) &&
        session->exchangeLaunchOnceWhenLogin(0) != 0) {
      // firstLaunchForTesting, when set, replaces starting the first single-sign-on service.
      auto launch = firstLaunchForTesting;
      if (!launch) launch = [](void* w) { HVXSessionModel::startLaunchFirstSSOServiceAtWindow(w); };
      HVDispatch::main()->postAfter(std::chrono::milliseconds(300), [weak, launch] {
        // If the page is gone after the 300 ms delay, the launch gets a null window.
        launch(weak != nullptr ? static_cast<void*>(weak->window()) : nullptr);
      });
    }
    HVDispatch::asyncMain([weak] {
      if (weak != nullptr) weak->updateMask();
    });
    return;
  }
  if (notification.name == kHVXNotifyTopicBookmark) {
    HVDispatch::asyncMain([weak] {
      if (weak == nullptr) return;
      // Reloads the current folder and keeps the filter, so added or removed bookmarks show at
      // once.
      weak->reloadDataOfNode(weak->folderNode_);
      weak->reloadServiceListView();
    });
  }
}

void HVXMainPageVC::updateMask() {
  // The mask hides only for exactly online plus tunnel; any other state, even one with extra bits,
  // shows it.
  mask_->setVisible(Session()->state() != (kHVXSessionOnline | kHVXSessionTunnel));
}

void HVXMainPageVC::onSelected(const QModelIndex& index) {
  auto node = model_->nodeAt(index.row());
  if (node == nullptr) return;
  // The item stays selected for 500 ms as feedback after the launch; the timer belongs to list_,
  // so it is dropped along with the list.
  list_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
  launchAppNode(node);
  QPointer<QListView> list(list_);
  QTimer::singleShot(500, list_, [list] {
    if (list != nullptr && list->selectionModel() != nullptr) list->clearSelection();
  });
}

bool HVXMainPageVC::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Return and Enter are swallowed even when there is no current item.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (list_->currentIndex().isValid()) onSelected(list_->currentIndex());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void HVXMainPageVC::onClickedSegmentViewStyle(int index) {
  setViewStyle(index);
}

void HVXMainPageVC::onClicedBtnNetworkinfo() {
  // showWindowTab may return null, in which case nothing is raised.
  if (HVXToolsMainVC* tools = HVXToolsMainVC::showWindowTab(0)) {
    tools->raise();
    tools->activateWindow();
  }
}

void HVXMainPageVC::onClickedBtnLogo(Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::AltModifier) HVXHalvar::dumpVpnCoreLogAndShowFinder(true);
}

void HVXMainPageVC::onChangedTextFilter() {
  const QString text = TrimmedLower(filter_->text());
  // filterText_ starts empty, so the first edit always reloads, even to an empty string.
  if (filterText_ && *filterText_ == text) return;
  filterText_ = text;
  // Filtering stays in the current folder rather than going back to the root.
  reloadDataOfNode(folderNode_);
  reloadServiceListView();
}
