#include "run_end_notice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QGuiApplication>
#include <QVariantMap>
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmere {
namespace {

// How long a notification stays, in milliseconds; the service may keep it in its list longer.
constexpr int kExpireTimeout = 10000;
// How long a bus may take to answer the first words of its handshake.
constexpr int kHandshakeTimeout = 500;

// The D-Bus escaping of address values: %XX for a byte.
std::string unescape(QStringView value) {
    return QByteArray::fromPercentEncoding(value.toUtf8()).toStdString();
}

// Whether the bus at a unix socket address answers the start of its handshake in time. Qt's connection
// would wait for the answer without end, on the window's thread; a bus that never answers (a hung daemon,
// a stale socket something else listens on) must not freeze the window. Addresses of other transports are
// left to Qt.
bool answersInTime(const QString& address) {
    for (const QString& entry : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!entry.startsWith(QLatin1String("unix:")))
            return true;
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::string path;
        bool abstract = false;
        for (const QString& pair : entry.mid(5).split(QLatin1Char(','))) {
            if (pair.startsWith(QLatin1String("path=")))
                path = unescape(QStringView(pair).mid(5));
            else if (pair.startsWith(QLatin1String("abstract="))) {
                path = unescape(QStringView(pair).mid(9));
                abstract = true;
            }
        }
        const std::size_t offset = abstract ? 1 : 0;
        if (path.empty() || path.size() + offset >= sizeof where.sun_path)
            continue;
        std::memcpy(where.sun_path + offset, path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                                   (abstract ? 0 : 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool answered = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0) {
            // A NUL byte, then the first command of the handshake; any answer line shows the bus alive.
            const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " +
                                      QByteArray::number(getuid()).toHex().toStdString() + "\r\n";
            if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
                pollfd wait{fd, POLLIN, 0};
                char reply[64];
                answered = ::poll(&wait, 1, kHandshakeTimeout) == 1 && (wait.revents & POLLIN) &&
                           ::recv(fd, reply, sizeof reply, 0) > 0;
            }
        }
        ::close(fd);
        return answered;
    }
    return false;
}

} // namespace

QString sessionBusAddress() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString socket = runtime + QStringLiteral("/bus");
    if (!QFileInfo(socket).exists())
        return {};
    return QStringLiteral("unix:path=") + socket;
}

DesktopNotice::DesktopNotice() : DesktopNotice(sessionBusAddress()) {}

DesktopNotice::DesktopNotice(QString busAddress) : address_(std::move(busAddress)) {
    static std::atomic<int> made{0};
    connectionName_ = QStringLiteral("quillmere-notice-%1").arg(++made);
}

DesktopNotice::~DesktopNotice() {
    QDBusConnection::disconnectFromBus(connectionName_);
}

void DesktopNotice::runEnded(QWidget* window, const QString& summary, const QString& body) {
    if (window)
        QApplication::alert(window);
    if (summary.isEmpty() || address_.isEmpty())
        return;
    // A bus that went away since is connected to afresh.
    if (!QDBusConnection(connectionName_).isConnected()) {
        QDBusConnection::disconnectFromBus(connectionName_);
        if (!answersInTime(address_))
            return;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address_, connectionName_);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    notify << QApplication::applicationName() << 0u << QGuiApplication::desktopFileName() << summary << body
           << QStringList() << hints << kExpireTimeout;
    // Sent, not awaited: a missing service answers with an error that nobody needs to read.
    notify.setAutoStartService(true);
    bus.send(notify);
}

} // namespace quillmere
