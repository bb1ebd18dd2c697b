#include "app/ui/shell/hvx_single_instance.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "client/kits/hv_app_log.h"

namespace {

// A folder of the effective user that no one else may enter.
bool PrivateFolder(const QByteArray& path) {
  struct stat st {};
  return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 0077) == 0;
}

}  // namespace

QString HVXSingleInstance::defaultFolder() {
  const char* temp = getenv("TMPDIR");
  return folderFor(
      getenv("XDG_RUNTIME_DIR"),
      QStringLiteral("/run/user/%1").arg(static_cast<qulonglong>(geteuid())),
      temp != nullptr && temp[0] == '/' ? QString::fromUtf8(temp) : QStringLiteral("/tmp"));
}

QString HVXSingleInstance::folderFor(const char* runtime, const QString& run_user,
                                     const QString& temp) {
  if (runtime != nullptr && runtime[0] == '/') {
    return QString::fromUtf8(runtime) + QStringLiteral("/ostrelle");
  }
  if (PrivateFolder(run_user.toUtf8())) return run_user + QStringLiteral("/ostrelle");
  return temp + QStringLiteral("/ostrelle-%1").arg(static_cast<qulonglong>(geteuid()));
}

HVXSingleInstance::HVXSingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

HVXSingleInstance::~HVXSingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lock_fd_ >= 0) close(lock_fd_);
}

QString HVXSingleInstance::socketPath() const {
  return folder_.isEmpty() ? QString() : folder_ + QStringLiteral("/instance");
}

bool HVXSingleInstance::forward(const QString& message) {
  // A launch URL may carry credentials: it goes only to a socket in a folder of our own.
  if (folder_.isEmpty() || !PrivateFolder(folder_.toUtf8())) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath());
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
  const QByteArray dir = folder_.toUtf8();
  if (folder_.isEmpty() || (mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)) {
    HVLog(1, "[error][vpncli][instance] no folder for the instance lock");
    return Claim::kRefused;
  }
  if (!PrivateFolder(dir)) {
    HVLog(1, "[error][vpncli][instance] %s is not private to this user: refused", dir.constData());
    return Claim::kRefused;
  }
  // The lock, not the socket, decides: two starts at once cannot both become the instance.
  const QByteArray path = dir + "/lock";
  const int fd = open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    HVLog(1, "[error][vpncli][instance] the instance lock cannot be opened");
    return Claim::kRefused;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Claim::kTaken;
  }
  lock_fd_ = fd;
  return Claim::kOurs;
}

bool HVXSingleInstance::listen(std::function<void(const QString& message)> onMessage) {
  if (claim() != Claim::kOurs) return false;
  on_message_ = std::move(onMessage);
  // A socket left by a process that ended without closing it.
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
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
