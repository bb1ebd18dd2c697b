#pragma once
// One client per user: the first start listens on a local socket in the user's runtime folder;
// a later start hands it "reopen" or its launch URL and ends. Only peers of our own uid are
// heard, a message is capped, and a silent peer is dropped.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class HVXSingleInstance : public QObject {
 public:
  static constexpr qint64 kMaxMessage = 4096;
  static constexpr std::chrono::milliseconds kPeerTimeout{2000};

  // The socket's path under folder ($XDG_RUNTIME_DIR/ostrelle by default; empty when that
  // variable is missing or not absolute).
  static QString defaultFolder();
  explicit HVXSingleInstance(QString folder = defaultFolder(), QObject* parent = nullptr);
  ~HVXSingleInstance() override;

  // Hands message to a running instance; true when it took it.
  bool forward(const QString& message);
  // Becomes the instance; false when the folder cannot be made private or listening fails.
  bool listen(std::function<void(const QString& message)> onMessage);
  QString socketPath() const;

 private:
  void accept();
  QString folder_;
  QLocalServer* server_ = nullptr;
  std::function<void(const QString&)> on_message_;
};
