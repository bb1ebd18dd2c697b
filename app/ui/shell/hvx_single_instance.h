#pragma once
// One client per user: the first start takes a lock in a private folder of the user's and listens
// on a local socket there; a later start hands it "reopen" or its launch URL and ends. Only
// peers of our own uid are heard, a message is capped, and a silent peer is dropped.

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

  enum class Claim { kOurs, kTaken, kRefused };

  // The folder of the lock and the socket: $XDG_RUNTIME_DIR/ostrelle; without that variable
  // (a su or sudo session) /run/user/<uid>/ostrelle when that folder is ours, else
  // ostrelle-<uid> under the temporary folder.
  static QString defaultFolder();
  // The same from the given places (runtime may be null; run_user is /run/user/<uid>).
  static QString folderFor(const char* runtime, const QString& run_user, const QString& temp);
  explicit HVXSingleInstance(QString folder = defaultFolder(), QObject* parent = nullptr);
  ~HVXSingleInstance() override;

  // Hands message to a running instance; true when it took it.
  bool forward(const QString& message);
  // Makes the folder (0700) and takes its lock: kTaken while another start holds it, kRefused
  // (logged) when the folder belongs to another account, is open to others or cannot be made.
  Claim claim();
  // Becomes the instance (claiming first when that is not done); false when the claim or
  // listening fails.
  bool listen(std::function<void(const QString& message)> onMessage);
  QString socketPath() const;

 private:
  void accept();
  QString folder_;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void(const QString&)> on_message_;
};
