/*
 * Implements the shared interface services on top of Qt, zbar, D-Bus and the process and dispatch
 * helpers. State that lasts across calls lives in the anonymous namespace. The last chosen file
 * and the icon cache sit behind one mutex, and the tray icon is touched only on the GUI thread.
 * kindlyAlertMessage and deliverNotificationText hop to the main thread first, and openURL runs on
 * the background pool before starting xdg-open detached. Service icons are resolved by name and
 * cached, so repeated group icons load each resource once.
 */
#include "app/ui/kit/hv_x_view_kit.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>

#include <zbar.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "app/ui/kit/hv_x_presenter.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_notification_center.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/process/hv_process.h"

using namespace zbar;  // the C interface, declared in that namespace for C++

namespace {

// One lock covers both heap objects below, which are allocated lazily on first use.
std::mutex g_view_mu;
QUrl* g_last_file = nullptr;                   // guarded by g_view_mu
std::map<QString, QImage>* g_icons = nullptr;  // guarded by g_view_mu
// QPointer turns null when the tray icon is destroyed, so the tray fallback can test it before
// use.
QPointer<QSystemTrayIcon> g_tray;              // GUI thread

// A missing resource becomes a null QImage, so static caches and painters can take the result
// directly.
QImage NamedOrEmpty(const QString& name) {
  std::optional<QImage> image = HVXTheme::imageNamed(name);
  return image ? *image : QImage();
}

}  // namespace

void HVXViewKit::notifyName(const std::string& name, const HVJSON& object) {
  HVNotificationCenter::defaultCenter().post(name, object);
}

QString HVXViewKit::formatVPNHost(const QString& host, long port) {
  // Example: host "h" with port 443 gives "h"; with port 8443 it gives "h:8443".
  if (port == 443) return host;
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

QString HVXViewKit::formatBytes(int64_t bytes) {
  // Counts below a kilobyte carry a word, in the text language (Qt's own tables have no
  // Chinese for it); the larger units are the same in both.
  if (bytes > -1000 && bytes < 1000) {
    // The key's text has %@ replaced by the locale's rendering of the count; this covers -999
    // through 999.
    return HVXText::text("FMT_BYTES", QStringLiteral("%@ 字节"))
        .replace(QStringLiteral("%@"), QLocale().toString(static_cast<qlonglong>(bytes)));
  }
  // At 1000 or more, and at -1000 or less, Qt's SI size formatting applies with two decimals; for
  // example, 1500 is shown in kB.
  return QLocale().formattedDataSize(bytes, 2, QLocale::DataSizeSIFormat);
}

void HVXViewKit::setButton(QPushButton* button, const QString& title, const QColor& color,
                           double font_size, bool underline, bool center) {
  // A null button is ignored.
  if (button == nullptr) return;
  button->setText(title);
  QFont font = button->font();
  // A font_size of zero or below keeps the button's current point size.
  if (font_size > 0) font.setPointSizeF(font_size);
  font.setUnderline(underline);
  button->setFont(font);
  // The colour goes in as #AARRGGBB so alpha is kept; this style sheet replaces any earlier one on
  // the button.
  button->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: %2; }")
                            .arg(color.name(QColor::HexArgb), center ? "center" : "left"));
}

QUrl HVXViewKit::chooserStartUrl() {
  // The lock is held for the whole call, so the existence check and the reset see one value.
  std::lock_guard<std::mutex> lock(g_view_mu);
  // The remembered URL is kept only while its local path still exists, as a file or a directory.
  if (g_last_file != nullptr && QFileInfo::exists(g_last_file->toLocalFile())) return *g_last_file;
  // Otherwise the Downloads folder becomes both the answer and the remembered URL.
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (g_last_file == nullptr) g_last_file = new QUrl();
  *g_last_file = QUrl::fromLocalFile(downloads);
  return *g_last_file;
}

std::optional<QString> HVXViewKit::chooseOneFileForTypes(
    const QStringList& types, QWidget* sheet_window,
    std::function<void(const QString& path)> completion) {
  // Records the chosen file for the next chooserStartUrl; it takes g_view_mu itself, so it must
  // not run with that lock held.
  auto remember = [](const QUrl& url) {
    std::lock_guard<std::mutex> lock(g_view_mu);
    if (g_last_file == nullptr) g_last_file = new QUrl();
    *g_last_file = url;
  };
  // chooserStartUrl locks g_view_mu on its own, so it is called here without any lock held.
  const QUrl start = chooserStartUrl();
  QStringList patterns;
  // Example: types {"p12", "pem"} give the filter "*.p12 *.pem", and the title's %@ becomes "p12
  // pem".
  for (const QString& t : types) patterns << QStringLiteral("*.%1").arg(t);
  const QString title =
      HVXText::text("CHOOSE_FILE", QStringLiteral("选取文件 %@")).replace("%@", types.join(' '));
  auto* dialog = new QFileDialog(sheet_window, title);
  dialog->setObjectName(QStringLiteral("hv_file_chooser"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(patterns.join(' '));
  QFileInfo info(start.toLocalFile());
  // A remembered file opens in its directory with the file preselected; a remembered directory
  // opens as itself.
  dialog->setDirectory(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
  if (info.isFile()) dialog->selectFile(info.fileName());
  // The non-blocking path needs both a parent window and a completion; if either is missing, the
  // dialog runs through exec.
  if (sheet_window != nullptr && completion) {
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog deletes itself when closed, so nothing here refers to it after open.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is the context object, so the connection ends with it; a cancel or an empty
    // selection calls nothing.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, remember, completion](int r) {
      const QList<QUrl> urls = dialog->selectedUrls();
      if (r == QDialog::Accepted && !urls.isEmpty()) {
        remember(urls.front());
        completion(urls.front().toLocalFile());
      }
    });
    dialog->open();
    return std::nullopt;
  }
  std::optional<QString> answer;
  // exec blocks in a nested event loop until the dialog closes.
  if (dialog->exec() == QDialog::Accepted && !dialog->selectedUrls().isEmpty()) {
    remember(dialog->selectedUrls().front());
    answer = dialog->selectedUrls().front().toLocalFile();
  }
  // Deleted by hand, since this path does not set WA_DeleteOnClose.
  delete dialog;
  return answer;
}

void HVXViewKit::alertMessage(const QString& message, const QString& informative,
                              std::function<void()> onok) {
  HVXAlertRequest request;
  // Empty texts are sent to the presenter as a single space.
  request.message = message.isEmpty() ? QStringLiteral(" ") : message;
  request.informative = informative.isEmpty() ? QStringLiteral(" ") : informative;
  if (onok) {
    request.buttons << HVXText::text("OK", QStringLiteral("确定"))
                    << HVXText::text("CANCEL", QStringLiteral("取消"));
  }
  // Only a response equal to kHVXAlertFirstButton runs onok, so cancel or dismissal runs nothing.
  HVXPresenter::shared()->alert(request, [onok](int response) {
    if (response == kHVXAlertFirstButton && onok) onok();
  });
}

QWidget* HVXViewKit::mainWindow() {
  // A framed window of its own; not the tray's icon, an overlay or a menu.
  auto usable = [](const QWidget* w) {
    return w != nullptr && w->isVisible() && w->windowType() == Qt::Window &&
           !w->windowFlags().testAnyFlags(Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
  };
  // The active window may be a dialog or other non-Window type, handled by the loop below.
  QWidget* active = QApplication::activeWindow();
  // A dialog, sheet or panel counts as the window it belongs to.
  while (active != nullptr && active->windowType() != Qt::Window &&
         active->parentWidget() != nullptr) {
    // Climbs to the parent's window until it reaches a plain Qt::Window or a widget without a
    // parent; a parentless dialog stops there and then fails usable.
    active = active->parentWidget()->window();
  }
  if (usable(active)) return active;
  // Falls back to the first usable parentless top-level, in Qt's list order.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (usable(w) && w->parentWidget() == nullptr) return w;
  }
  return nullptr;
}

void HVXViewKit::kindlyAlertMessage(const QString& text) {
  // Posted to the main thread because reading the active window and showing widgets must happen
  // there.
  HVDispatch::asyncMain([text] {
    QWidget* window = QApplication::activeWindow();
    if (window != nullptr && window->isVisible()) {
      HVXPresenter::shared()->toast(window, text, false);
    } else {
      // Called without onok, so the alert lists no buttons.
      alertMessage(text, QString());
    }
  });
}

void HVXViewKit::setTrayIcon(QSystemTrayIcon* tray) {
  // Only a guarded pointer is kept; this kit does not delete the tray icon.
  g_tray = tray;
}

void HVXViewKit::deliverNotificationText(const QString& text) {
  HVDispatch::asyncMain([text] {
    const QString title = HVXTheme::appTitle();
    auto tray_message = [title, text] {
      if (g_tray) g_tray->showMessage(title, text);
    };
    // Without a session bus, the tray balloon is the only route.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      tray_message();
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("sound-name", QStringLiteral("message-new-instant"));
    // Arguments follow the freedesktop Notify signature: app name, replaces id 0 (a new
    // notification), no icon, summary, body, no actions, hints, and timeout -1 (the server's
    // default).
    call << QCoreApplication::applicationName() << uint(0) << QString() << title << text
         << QStringList() << hints << int(-1);
    // The call is asynchronous, so the GUI thread does not wait on the notification server.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [tray_message](QDBusPendingCallWatcher* w) {
                       // Any D-Bus error, such as a missing notification service, falls back to
                       // the tray message; the watcher deletes itself in both cases.
                       if (w->isError()) tray_message();
                       w->deleteLater();
                     });
  });
}

QImage HVXViewKit::overlapImage(const std::optional<QImage>& image,
                                const std::optional<QImage>& cover, const QSize& size) {
  // Starts fully transparent, so any area neither image paints stays clear.
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  const QRect all(QPoint(0, 0), size);
  // Each image is stretched over the whole size, and cover is painted last, on top; absent or null
  // images are skipped.
  if (image && !image->isNull()) p.drawImage(all, *image);
  if (cover && !cover->isNull()) p.drawImage(all, *cover);
  return out;
}

HVXAttributedText HVXViewKit::hyperlinkFromString(const QString& text, const QUrl& url) {
  QTextCharFormat format;
  format.setAnchor(true);
  format.setAnchorHref(url.toString());
  format.setForeground(QColor(Qt::blue));
  format.setFontUnderline(true);
  QTextLayout::FormatRange range;
  // A single range over the entire text makes all of it the link.
  range.start = 0;
  range.length = static_cast<int>(text.size());
  range.format = format;
  return HVXAttributedText{text, {range}};
}

QString HVXViewKit::iconNameOfServiceType(long type) {
  // Types 3 and 14 share the FTP icon; any type not listed maps to ic_svc_default.
  static const std::map<long, const char*> names = {
      {1, "ic_svc_http"},       {2, "ic_svc_https"},     {3, "ic_svc_ftp"},
      {14, "ic_svc_ftp"},       {4, "ic_svc_telnet"},    {5, "ic_svc_ssh"},
      {6, "ic_svc_ldap"},       {7, "ic_svc_mysql"},     {8, "ic_svc_imap"},
      {9, "ic_svc_oracle"},     {10, "ic_svc_smtp"},     {11, "ic_svc_pop3"},
      {12, "ic_svc_sqlserver"}, {13, "ic_svc_terminal"}, {15, "ic_svc_vnc"},
      {16, "ic_svc_fileshare"}, {17, "ic_svc_exchange"}, {4096, "ic_svc_folder"}};
  auto it = names.find(type);
  return QString::fromLatin1(it != names.end() ? it->second : "ic_svc_default");
}

QImage HVXViewKit::iconOfServiceAccess(long access) {
  // Each image is loaded once per process; access 1 picks the nc image and every other value picks
  // the proxy image.
  static const QImage nc = NamedOrEmpty("ic_menu_nc");
  static const QImage proxy = NamedOrEmpty("ic_menu_proxy");
  return access == 1 ? nc : proxy;
}

QImage HVXViewKit::iconOfServiceType(long type) {
  // The name is resolved before locking; the cache is keyed by name, so types that share a name
  // share one entry.
  const QString name = iconNameOfServiceType(type);
  std::lock_guard<std::mutex> lock(g_view_mu);
  if (g_icons == nullptr) g_icons = new std::map<QString, QImage>();
  auto it = g_icons->find(name);
  // QImage shares its pixel data implicitly, so returning the cached entry does not duplicate
  // pixels.
  if (it != g_icons->end()) return it->second;
  std::optional<QImage> image = HVXTheme::imageNamed(name);
  // A missing resource is cached under its own name as the default icon, so its lookup is not
  // repeated.
  static const QImage fallback = NamedOrEmpty("ic_svc_default");
  const QImage chosen = image ? *image : fallback;
  g_icons->emplace(name, chosen);
  return chosen;
}

QImage HVXViewKit::iconOfGroup(const std::optional<std::vector<long>>& types) {
  QImage out(216, 216, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.drawImage(QRect(0, 0, 216, 216), NamedOrEmpty("ic_svc_group"));
  if (types) {
    // At most nine types are drawn, and the rest are ignored. Example: index 4 is column 1, row 1,
    // placed at (84, 84) with size 48 x 48.
    for (size_t i = 0; i < types->size() && i < 9; ++i) {
      // A 3 x 3 grid from the top left, 12 apart.
      const QRect cell(24 + 60 * static_cast<int>(i % 3), 24 + 60 * static_cast<int>(i / 3), 48,
                       48);
      // Each cell goes through the cached lookup, which takes g_view_mu once per icon.
      p.drawImage(cell, iconOfServiceType((*types)[i]));
    }
  }
  return out;
}

QLabel* HVXViewKit::labelWithFrame(const QRect& frame, const QString&, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Plain text format shows any markup in texts set later literally.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setGeometry(frame);
  return label;
}

std::vector<std::string> HVXViewKit::qrcodesInImage(const QImage& image) {
  std::vector<std::string> found;
  if (image.isNull()) return found;
  // Converted to 8-bit gray, the single plane that the Y800 format takes.
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  const int w = gray.width();
  const int h = gray.height();
  // zbar wants the rows packed; QImage pads them to 4 bytes.
  QByteArray packed(w * h, '\0');
  for (int y = 0; y < h; ++y) memcpy(packed.data() + y * w, gray.constScanLine(y), w);
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // If the scanner cannot be created, the result is an empty list.
  if (scanner == nullptr) return found;
  // Enables QR decoding; symbols of other types are also filtered out below.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* zimage = zbar_image_create();
  zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimage, w, h);
  // No cleanup handler is passed because packed owns the bytes and outlives zimage, which is
  // destroyed before the return.
  zbar_image_set_data(zimage, packed.constData(), packed.size(), nullptr);
  // zbar_scan_image returns the count of symbols, or a negative value on error; zero and errors
  // both skip the loop.
  if (zbar_scan_image(scanner, zimage) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(zimage); s != nullptr;
         s = zbar_symbol_next(s)) {
      // Results keep the order in which zbar lists its symbols.
      if (zbar_symbol_get_type(s) == ZBAR_QRCODE) found.emplace_back(zbar_symbol_get_data(s));
    }
  }
  zbar_image_destroy(zimage);
  zbar_image_scanner_destroy(scanner);
  return found;
}

void HVXViewKit::scanScreenQRCode() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Wayland gives no client the screen's pixels: the capture is empty there.
  const bool wayland = QGuiApplication::platformName().startsWith("wayland");
  const QImage capture =
      (screen == nullptr || wayland) ? QImage() : screen->grabWindow(0).toImage();
  // A width of 0 or 1 counts as a failed capture, which covers the Wayland and no-screen cases as
  // well.
  if (capture.width() <= 1) {
    alertMessage(HVXText::text("SCRQR_CAP_FAIL", QStringLiteral("截图失败")), QString());
    return;
  }
  QString text = HVXText::text("SCRQR_SUCC", QStringLiteral("识别到屏幕上有如下二维码数据:\n"));
  // When no code is found, the alert still shows, with only the heading line.
  for (const std::string& code : qrcodesInImage(capture)) {
    text += QString::fromStdString(code) + QLatin1Char('\n');
  }
  alertMessage(text, QString());
}

void HVXViewKit::openURL(const QString& url, const QString& scheme) {
  // Parsing the URL and starting the process both run on the shared pool, off the GUI thread.
  HVDispatch::async([url, scheme] {
    QUrl target(url, QUrl::StrictMode);
    // Malformed, empty or scheme-less URLs are dropped without a message.
    if (!target.isValid() || target.isEmpty() || target.scheme().isEmpty()) return;
    if (!scheme.isEmpty() && target.scheme() != scheme) target.setScheme(scheme);
    // An argv, never a shell line: the URL cannot become a command.
    startProgram({QStringLiteral("xdg-open"), target.toString(QUrl::FullyEncoded)});
  });
}

bool HVXViewKit::startProgram(const QStringList& argv) {
  if (argv.isEmpty()) return false;
  // argv[0] is looked up on PATH; if nothing is found, the start is skipped and ENOENT is logged.
  const QString path = QStandardPaths::findExecutable(argv.front());
  std::vector<std::string> args;
  // The remaining arguments are passed as UTF-8 strings.
  for (qsizetype i = 1; i < argv.size(); ++i) args.push_back(argv[i].toStdString());
  // ENOENT is the reported error when the program is not found; HVProcess may set another error
  // when starting fails.
  int error = ENOENT;
  if (!path.isEmpty() && HVProcess::startDetached(path.toStdString(), args, &error)) return true;
  HVLog(1, "[error][vpncli] %s could not be started: %s", argv.front().toUtf8().constData(),
        strerror(error));
  return false;
}

void HVXViewKit::popUpContextMenu(QMenu* menu, QWidget*) {
  // The menu opens at the pointer's global position.
  if (menu != nullptr) menu->popup(QCursor::pos());
}

QPoint HVXViewKit::mouseLocationToWindow(QWidget* window) {
  // A null window yields the origin.
  if (window == nullptr) return QPoint(0, 0);
  return window->mapFromGlobal(QCursor::pos());
}
