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
  // How a start goes on: as the instance; ended, its message taken by the running one; ended,
  // the running one (or a start that holds the lock) not reached; ended, no lock to be had.
  enum class Start { kRun, kHandedOver, kNotReached, kRefused };
  // The walk to the lock's folder (see defaultLockFolder).
  struct Walk {
    QByteArray home;
    QString run_user;
  };

  // The lock's folder: <home>/.local/state/ostrelle, home from the passwd entry (made 0700 as
  // needed, each step owned by us and closed to others' writes); else /run/user/<uid>/ostrelle
  // when that runtime folder is ours and private; else none (no start may run then).
  static QString defaultLockFolder();
  static QString lockFolderFor(const QByteArray& home, const QString& run_user);
  // The same walk, each folder opened from the one before without following a link: the last
  // folder's descriptor (-1 when there is none) and its path in *path.
  static int openLockFolder(const Walk& walk, QString* path);
  // The socket's folder: $XDG_RUNTIME_DIR/ostrelle when that folder is the account's own and
  // private (another's, or one open to others, counts as unset); else
  // /run/user/<uid>/ostrelle when that is; else the lock's folder.
  static QString defaultSocketFolder(const QString& lock_folder);
  static QString socketFolderFor(const char* runtime, const QString& run_user,
                                 const QString& lock_folder);

  // Lock and socket in one folder (tests), or each in its own.
  explicit HVXSingleInstance(QString folder, QObject* parent = nullptr);
  HVXSingleInstance(QString lock_folder, QString socket_folder, QObject* parent = nullptr);
  // The lock in the folder that walk ends in, held open from the walk on, so that the lock is
  // taken in the very folder the walk checked.
  HVXSingleInstance(const Walk& walk, QString socket_folder, QObject* parent = nullptr);
  // The default folders.
  HVXSingleInstance();
  ~HVXSingleInstance() override;

  // Hands message to a running instance (where its lock file says it listens); true when it
  // took it.
  bool forward(const QString& message);
  // Makes the folder (0700) and takes its lock: kTaken while another start holds it, kRefused
  // (logged) when there is no folder, or it belongs to another account, is open to others or
  // cannot be made. The lock file says nothing until listen() records the socket.
  Claim claim();
  // A start: message to the running instance, else the lock; while another start holds the
  // lock without listening (yet, or any more), the message and the lock are tried again up to
  // tries times, step apart.
  Start begin(const QString& message, int tries = 100,
              std::chrono::milliseconds step = std::chrono::milliseconds(100));
  // Becomes the instance (claiming first when that is not done) and records the socket in the
  // lock file; false when the claim or listening fails.
  bool listen(std::function<void(const QString& message)> onMessage);
  // Takes no more messages: the socket closes and the lock file names none, while the lock stays
  // held until this object ends. A later start then runs once the lock is free, or ends.
  void stopListening();
  QString socketPath() const;
  QString lockPath() const;

 private:
  void accept();
  // The lock's folder opened (a new descriptor): the one the walk ended in, else the folder
  // given, made when make is set; -1 when it is not ours and private.
  int openFolder(bool make) const;
  QString lock_folder_;
  QString socket_folder_;
  int lock_dir_fd_ = -1;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void(const QString&)> on_message_;
};
