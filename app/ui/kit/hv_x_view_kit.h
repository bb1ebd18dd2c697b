#pragma once
// Small interface services the windows and the models share: notifications, formats, button
// titles, the file chooser, alerts and toasts, user notifications, service icons, labels,
// context menus, opening URLs and the screen's QR codes.

#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTextLayout>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

// A text with format ranges (links, colours); shown as plain text, never as markup.
struct HVXAttributedText {
  QString text;
  QList<QTextLayout::FormatRange> formats;
};

class HVXViewKit {
 public:
  // Posts on the default notification centre, on this thread; no object becomes null.
  static void notifyName(const std::string& name, const HVJSON& object = HVJSON());
  // The host alone for port 443, else "host:port".
  static QString formatVPNHost(const QString& host, long port);
  // Decimal units (1000), as the system's byte-count formatter.
  static QString formatBytes(int64_t bytes);

  static void setButton(QPushButton* button, const QString& title, const QColor& color,
                        double font_size, bool underline, bool center = true);

  // A single existing file of one of the extensions ("p12", ...). With a window and a
  // completion: window-modal, answers none now and calls completion with the path on OK. Else
  // modal: answers the chosen path, or none.
  static std::optional<QString> chooseOneFileForTypes(
      const QStringList& types, QWidget* sheet_window,
      std::function<void(const QString& path)> completion);
  // The directory the file chooser opens in (the last chosen file while it exists, else the
  // Downloads folder), for its callers and tests.
  static QUrl chooserStartUrl();

  // An alert; with onok: "OK" and "CANCEL" buttons and onok only for the first. Any thread.
  static void alertMessage(const QString& message, const QString& informative,
                           std::function<void()> onok = nullptr);
  // The window the user works in: the active window (for a box or sheet, the window it belongs
  // to), else a visible top-level window of the application; none when nothing shows. GUI thread.
  static QWidget* mainWindow();
  // A toast in the active window while one is visible, else an alert. Any thread.
  static void kindlyAlertMessage(const QString& text);
  // A desktop notification titled with the application's title; the tray's message when the
  // notification service is missing.
  static void deliverNotificationText(const QString& text);
  static void setTrayIcon(QSystemTrayIcon* tray);

  static QImage overlapImage(const std::optional<QImage>& image, const std::optional<QImage>& cover,
                             const QSize& size);
  static HVXAttributedText hyperlinkFromString(const QString& text, const QUrl& url);

  static QString iconNameOfServiceType(long type);
  static QImage iconOfServiceAccess(long access);
  static QImage iconOfServiceType(long type);
  static QImage iconOfGroup(const std::optional<std::vector<long>>& types);

  // A label with that geometry and the empty text (whatever text is passed).
  static QLabel* labelWithFrame(const QRect& frame, const QString& text, QWidget* parent);

  // Reads QR codes off the whole screen and shows their texts in an alert.
  static void scanScreenQRCode();
  // The QR codes zbar finds in an image, in order.
  static std::vector<std::string> qrcodesInImage(const QImage& image);

  // Opens the URL with xdg-open on the global pool; a given scheme replaces the URL's.
  static void openURL(const QString& url, const QString& scheme = QString());
  // Starts a program found on PATH with its arguments (argv[0] its name), not waited for; the
  // program gets the descriptor limit the process started with. False when it is not found or
  // could not be started (logged).
  static bool startProgram(const QStringList& argv);
  static void popUpContextMenu(QMenu* menu, QWidget* view);
  static QPoint mouseLocationToWindow(QWidget* window);
};
