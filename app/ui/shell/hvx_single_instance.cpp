#include "app/ui/shell/hvx_single_instance.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "client/kits/hv_app_log.h"

namespace {

// A folder of the effective user that no one else may enter.
bool PrivateFolder(const QByteArray& path) {
  struct stat st {};
  return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 0077) == 0;
}

// An open folder that is ours and that no one else may write in (private: nor enter).
bool OursFd(int fd, bool private_folder) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (private_folder ? 0077 : 0022)) == 0;
}

QString RunUserFolder() {
  return QStringLiteral("/run/user/%1").arg(static_cast<qulonglong>(geteuid()));
}

// The lock file's name: one per host, for a home that several machines share.
QByteArray LockName() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "lock";
  QByteArray name = QByteArray("lock-") + host;
  name.replace('/', '_');
  return name;
}

// The walk of the account's passwd entry and runtime folder.
HVXSingleInstance::Walk DefaultWalk() {
  // The passwd entry, not $HOME: the environment of a su or sudo start may be another's.
  QByteArray home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  return {home, RunUserFolder()};
}

}  // namespace

QString HVXSingleInstance::defaultLockFolder() {
  const Walk walk = DefaultWalk();
  return lockFolderFor(walk.home, walk.run_user);
}

QString HVXSingleInstance::lockFolderFor(const QByteArray& home, const QString& run_user) {
  QString path;
  const int fd = openLockFolder({home, run_user}, &path);
  if (fd >= 0) close(fd);
  return path;
}

int HVXSingleInstance::openLockFolder(const Walk& walk, QString* path) {
  path->clear();
  if (walk.home.startsWith('/')) {
    // Each step is ours and closed to others' writes, so nobody can swap a step under us.
    int fd = open(walk.home.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && OursFd(fd, false);
    const char* steps[] = {".local", "state", "ostrelle"};
    for (size_t i = 0; ok && i < std::size(steps); ++i) {
      if (mkdirat(fd, steps[i], 0700) != 0 && errno != EEXIST) ok = false;
      const int next =
          ok ? openat(fd, steps[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      close(fd);
      fd = next;
      ok = fd >= 0 && OursFd(fd, i + 1 == std::size(steps));
    }
    if (ok) {
      *path = QString::fromUtf8(walk.home) + QStringLiteral("/.local/state/ostrelle");
      return fd;
    }
    if (fd >= 0) close(fd);
  }
  const QByteArray run_user = walk.run_user.toUtf8();
  if (!run_user.startsWith('/')) return -1;
  const int parent = open(run_user.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = parent >= 0 && OursFd(parent, true);
  if (ok && mkdirat(parent, "ostrelle", 0700) != 0 && errno != EEXIST) ok = false;
  const int fd =
      ok ? openat(parent, "ostrelle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (parent >= 0) close(parent);
  if (fd >= 0 && OursFd(fd, true)) {
    *path = walk.run_user + QStringLiteral("/ostrelle");
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

QString HVXSingleInstance::defaultSocketFolder(const QString& lock_folder) {
  return socketFolderFor(getenv("XDG_RUNTIME_DIR"), RunUserFolder(), lock_folder);
}

QString HVXSingleInstance::socketFolderFor(const char* runtime, const QString& run_user,
                                           const QString& lock_folder) {
  // A runtime folder that is not the account's own (a su without "-" keeps the caller's) or
  // that others may enter counts as unset.
  if (runtime != nullptr && runtime[0] == '/' && PrivateFolder(QByteArray(runtime))) {
    return QString::fromUtf8(runtime) + QStringLiteral("/ostrelle");
  }
  if (PrivateFolder(run_user.toUtf8())) return run_user + QStringLiteral("/ostrelle");
  return lock_folder;
}

HVXSingleInstance::HVXSingleInstance(QString folder, QObject* parent)
    : QObject(parent), lock_folder_(folder), socket_folder_(std::move(folder)) {}

HVXSingleInstance::HVXSingleInstance(QString lock_folder, QString socket_folder, QObject* parent)
    : QObject(parent),
      lock_folder_(std::move(lock_folder)),
      socket_folder_(std::move(socket_folder)) {}

HVXSingleInstance::HVXSingleInstance(const Walk& walk, QString socket_folder, QObject* parent)
    : QObject(parent), socket_folder_(std::move(socket_folder)) {
  lock_dir_fd_ = openLockFolder(walk, &lock_folder_);
}

HVXSingleInstance::HVXSingleInstance() : HVXSingleInstance(DefaultWalk(), QString()) {
  socket_folder_ = defaultSocketFolder(lock_folder_);
}

HVXSingleInstance::~HVXSingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lock_fd_ >= 0) close(lock_fd_);
  if (lock_dir_fd_ >= 0) close(lock_dir_fd_);
}

int HVXSingleInstance::openFolder(bool make) const {
  if (lock_dir_fd_ >= 0) {
    const int fd = fcntl(lock_dir_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && OursFd(fd, true)) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  if (lock_folder_.isEmpty()) return -1;
  const QByteArray dir = lock_folder_.toUtf8();
  if (make && mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && OursFd(fd, true)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

QString HVXSingleInstance::socketPath() const {
  return socket_folder_.isEmpty() ? QString() : socket_folder_ + QStringLiteral("/instance");
}

QString HVXSingleInstance::lockPath() const {
  return lock_folder_.isEmpty()
             ? QString()
             : lock_folder_ + QStringLiteral("/") + QString::fromUtf8(LockName());
}

bool HVXSingleInstance::forward(const QString& message) {
  // Where the instance listens, as it wrote it into its lock file (a start of another session
  // may listen elsewhere); without one, where this start would.
  QString target = socketPath();
  if (const int dir = openFolder(false); dir >= 0) {
    const int fd = openat(dir, LockName().constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (fd >= 0) {
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof(buf));
      close(fd);
      const QString written = n > 0 ? QString::fromUtf8(buf, n).trimmed() : QString();
      if (written.startsWith(QLatin1Char('/'))) target = written;
    }
  }
  // A launch URL may carry credentials: it goes only to a socket in a folder of our own.
  const QString folder = target.left(target.lastIndexOf(QLatin1Char('/')));
  if (target.isEmpty() || folder.isEmpty() || !PrivateFolder(folder.toUtf8())) return false;
  QLocalSocket socket;
  socket.connectToServer(target);
  if (!socket.waitForConnected(static_cast<int>(kPeerTimeout.count()))) return false;
  // The folder is private to us: whoever listens there is our own instance.
  socket.write(message.toUtf8().left(kMaxMessage - 1) + '\n');
  if (!socket.waitForBytesWritten(static_cast<int>(kPeerTimeout.count()))) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) {
    socket.waitForDisconnected(static_cast<int>(kPeerTimeout.count()));
  }
  return true;
}

HVXSingleInstance::Claim HVXSingleInstance::claim() {
  if (lock_fd_ >= 0) return Claim::kOurs;
  if (lock_folder_.isEmpty()) {
    HVLog(1, "[error][vpncli][instance] no private folder of this account for the instance lock");
    return Claim::kRefused;
  }
  const int dir = openFolder(true);
  if (dir < 0) {
    HVLog(1, "[error][vpncli][instance] %s is not a private folder of this user: refused",
          lock_folder_.toUtf8().constData());
    return Claim::kRefused;
  }
  // The lock, not the socket, decides: two starts at once cannot both become the instance.
  const int fd =
      openat(dir, LockName().constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) {
    HVLog(1, "[error][vpncli][instance] the instance lock cannot be opened");
    return Claim::kRefused;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Claim::kTaken;
  }
  // What it says is a previous run's socket: nothing, until this start listens.
  if (ftruncate(fd, 0) != 0) {
    HVLog(1, "[error][vpncli][instance] the previous socket's place could not be cleared");
  }
  lock_fd_ = fd;
  return Claim::kOurs;
}

HVXSingleInstance::Start HVXSingleInstance::begin(const QString& message, int tries,
                                                  std::chrono::milliseconds step) {
  if (forward(message)) return Start::kHandedOver;
  switch (claim()) {
    case Claim::kOurs:
      return Start::kRun;
    case Claim::kRefused:
      return Start::kRefused;
    case Claim::kTaken:
      break;
  }
  // Another start holds the lock and listens soon: it gets the message. A holder that stopped
  // listening (an instance in its quit) frees the lock in a while: this start runs then.
  for (int i = 0; i < tries; ++i) {
    if (forward(message)) return Start::kHandedOver;
    switch (claim()) {
      case Claim::kOurs:
        return Start::kRun;
      case Claim::kRefused:
        return Start::kRefused;
      case Claim::kTaken:
        break;
    }
    std::this_thread::sleep_for(step);
  }
  return Start::kNotReached;
}

void HVXSingleInstance::stopListening() {
  on_message_ = nullptr;
  // The socket goes first: a start that still reads it from the lock file is not heard.
  delete server_;
  server_ = nullptr;
  if (lock_fd_ >= 0 && ftruncate(lock_fd_, 0) != 0) {
    HVLog(1, "[error][vpncli][instance] the socket's place could not be cleared");
  }
}

bool HVXSingleInstance::listen(std::function<void(const QString& message)> onMessage) {
  if (claim() != Claim::kOurs) return false;
  on_message_ = std::move(onMessage);
  const QByteArray folder = socket_folder_.toUtf8();
  if (socket_folder_.isEmpty() || (mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) ||
      !PrivateFolder(folder)) {
    HVLog(1, "[error][vpncli][instance] %s is not private to this user: no socket there",
          folder.constData());
    return false;
  }
  // A socket left by a process that ended without closing it.
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
  // Later starts read from the lock file where to hand their message.
  const QByteArray where = socketPath().toUtf8() + '\n';
  if (ftruncate(lock_fd_, 0) != 0 ||
      pwrite(lock_fd_, where.constData(), static_cast<size_t>(where.size()), 0) != where.size()) {
    HVLog(1, "[error][vpncli][instance] the socket's place could not be recorded");
  }
  return true;
}

void HVXSingleInstance::accept() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                   &len) != 0 ||
        cred.uid != geteuid()) {
      HVLog(1, "[error][vpncli][instance] a peer of another account was refused");
      peer->abort();
      peer->deleteLater();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    QPointer<QLocalSocket> guard(peer);
    auto finish = [this, guard, buffer](bool deliver) {
      if (!guard) return;
      QLocalSocket* p = guard.data();
      p->disconnect(this);
      if (deliver && on_message_) {
        const qsizetype nl = buffer->indexOf('\n');
        on_message_(QString::fromUtf8(nl >= 0 ? buffer->left(nl) : *buffer));
      }
      p->abort();
      p->deleteLater();
    };
    connect(peer, &QLocalSocket::readyRead, this, [guard, buffer, finish] {
      if (!guard) return;
      buffer->append(guard->read(kMaxMessage - buffer->size()));
      if (buffer->contains('\n')) {
        finish(true);
      } else if (buffer->size() >= kMaxMessage) {
        finish(false);
      }
    });
    connect(peer, &QLocalSocket::disconnected, this,
            [buffer, finish] { finish(!buffer->isEmpty()); });
    QTimer::singleShot(kPeerTimeout, this, [finish] { finish(false); });
  }
}
