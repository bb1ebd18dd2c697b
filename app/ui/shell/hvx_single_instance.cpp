#include "app/ui/shell/hvx_single_instance.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "client/kits/hv_app_log.h"

QString HVXSingleInstance::defaultFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return QString();
  return QString::fromUtf8(runtime) + QStringLiteral("/ostrelle");
}

HVXSingleInstance::HVXSingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

HVXSingleInstance::~HVXSingleInstance() {
  if (server_ != nullptr) server_->close();
}

QString HVXSingleInstance::socketPath() const {
  return folder_.isEmpty() ? QString() : folder_ + QStringLiteral("/instance");
}

bool HVXSingleInstance::forward(const QString& message) {
  if (folder_.isEmpty()) return false;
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

bool HVXSingleInstance::listen(std::function<void(const QString& message)> onMessage) {
  if (folder_.isEmpty()) return false;
  const QByteArray dir = folder_.toUtf8();
  if (mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 0077) != 0) {
    HVLog(1, "[error][vpncli][instance] the runtime folder is not private to this user");
    return false;
  }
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
    connect(peer, &QLocalSocket::disconnected, this, [buffer, finish] {
      finish(!buffer->isEmpty());
    });
    QTimer::singleShot(kPeerTimeout, this, [finish] { finish(false); });
  }
}
