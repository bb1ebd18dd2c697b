#pragma once
// One client per account: the first start takes a lock in a private folder of the account's own
// and listens on a local socket; a later start, in whatever session, finds the lock taken, reads
// where the instance listens from the lock file and hands it "reopen" or its launch URL. Only
// peers of our own uid are heard, a message is capped, and a silent peer is dropped.
//
// The lock decides, so it lives where no environment can point elsewhere: under the home of the
// account's passwd entry (every session of the account finds the same one), named per host so
// that a home shared between machines does not tie them together. The socket may stay in the
// session's runtime folder when that is the account's own.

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

  // The lock's folder: <home>/.local/state/ostrelle, home from the passwd entry (made 0700 as
  // needed, each step owned by us and closed to others' writes); else /run/user/<uid>/ostrelle
  // when that runtime folder is ours and private; else none (no start may run then).
  static QString defaultLockFolder();
  static QString lockFolderFor(const QByteArray& home, const QString& run_user);
  // The socket's folder: $XDG_RUNTIME_DIR/ostrelle when that folder is the account's own and
  // private (another's, or one open to others, counts as unset); else
  // /run/user/<uid>/ostrelle when that is; else the lock's folder.
  static QString defaultSocketFolder(const QString& lock_folder);
  static QString socketFolderFor(const char* runtime, const QString& run_user,
                                 const QString& lock_folder);

  // Lock and socket in one folder (tests), or each in its own.
  explicit HVXSingleInstance(QString folder, QObject* parent = nullptr);
  HVXSingleInstance(QString lock_folder, QString socket_folder, QObject* parent = nullptr);
  // The default folders.
  HVXSingleInstance();
  ~HVXSingleInstance() override;

  // Hands message to a running instance (where its lock file says it listens); true when it
  // took it.
  bool forward(const QString& message);
  // Makes the folder (0700) and takes its lock: kTaken while another start holds it, kRefused
  // (logged) when there is no folder, or it belongs to another account, is open to others or
  // cannot be made.
  Claim claim();
  // Becomes the instance (claiming first when that is not done) and records the socket in the
  // lock file; false when the claim or listening fails.
  bool listen(std::function<void(const QString& message)> onMessage);
  QString socketPath() const;
  QString lockPath() const;

 private:
  void accept();
  QString lock_folder_;
  QString socket_folder_;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void(const QString&)> on_message_;
};
